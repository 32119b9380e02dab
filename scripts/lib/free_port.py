"""Prints a free TCP port on 127.0.0.1 below the system's ephemeral range.

A service stopped and started again on its port (as the fault tests do) must
find it free: a port of the ephemeral range may meanwhile be taken by any
outgoing connection, even one of the server's own reconnections to that very
port (a loopback connection to a closed port in the range can connect to
itself)."""
import random
import socket


def free_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral_low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    low, high = 10000, max(10001, ephemeral_low)
    for _ in range(200):
        port = random.randrange(low, high)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free port from {low} to {high}")


if __name__ == "__main__":
    print(free_port())
