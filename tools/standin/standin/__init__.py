"""The stand-in Vault behind standin.py: values (JSON, times and durations the way Vault
writes them), vault (the state and every route, without sockets) and server (HTTP over TCP or
a Unix socket, and the command line)."""
