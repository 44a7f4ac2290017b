"""Stand-in for the platform's service-locator registry."""
