"""Development tools: the development central authentication service and the demo. Not part of the package."""
