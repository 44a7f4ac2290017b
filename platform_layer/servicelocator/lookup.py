"""Service-locator stand-in: classes register as providers of an interface; lookups build them.

Only what the metric framework needs: `service_provider(interface)` gives the registering class
decorator, `global_lookup.lookup_all(interface)` gives one instance of every registered class.
"""

import threading

__all__ = ["service_provider", "global_lookup", "GlobalLookup"]


class GlobalLookup:
    """Registry of provider classes per interface, in registration order."""

    def __init__(self):
        self._lock = threading.Lock()
        self._providers = {}  # interface -> {(module, qualname): class}

    def register(self, interface, cls):
        # A module re-imported after a failed load defines its class anew: keep one entry per
        # class name, the newest definition, in the place of the first registration.
        key = (cls.__module__, cls.__qualname__)
        with self._lock:
            self._providers.setdefault(interface, {})[key] = cls

    def lookup_all(self, interface):
        """One instance of every class registered for `interface`, each built without
        arguments; a list, so it can be iterated more than once."""
        with self._lock:
            classes = list(self._providers.get(interface, {}).values())
        return [cls() for cls in classes]


global_lookup = GlobalLookup()


def service_provider(interface):
    """Class decorator registering the class as a provider of `interface`."""

    def register(cls):
        global_lookup.register(interface, cls)
        return cls

    return register
