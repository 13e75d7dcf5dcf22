"""halvo_auth_sdk: tie a FastAPI service to a central authentication service.

The guard and its companions are native extension modules; import them by
their full names (``halvo_auth_sdk.middleware``, ``halvo_auth_sdk.asgi``,
``halvo_auth_sdk.halvo_routes``, ``halvo_auth_sdk.keystash``). They import
each other relatively, so they only work inside this package.

``halvo_auth_sdk.fastapi`` has the FastAPI dependencies over the caller the
guards set (``CurrentUser``, ``require_roles``, ``Public``, ...), and
``halvo_auth_sdk.testing`` a fake central service for a service's own tests.
"""
