"""Reading job parameters."""

__all__ = ["get"]


def get(params, key, default=None):
    """The value under `key` of the map `params`, or `default` when the key is absent."""
    if params is None:
        return default
    return params.get(key, default)
