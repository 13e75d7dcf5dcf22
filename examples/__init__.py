"""Example services guarded by halvo_auth_sdk."""
