"""halvo_auth_sdk: tie a FastAPI service to a central authentication service.

The three modules are native extension modules; import them by their full
names (``halvo_auth_sdk.middleware``, ``halvo_auth_sdk.halvo_routes``,
``halvo_auth_sdk.keystash``). They import each other relatively, so they only
work inside this package.
"""
