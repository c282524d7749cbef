"""The C allocator's arenas of the serving process. glibc's malloc gives a thread that finds the
arenas in use an arena of its own, up to 8 a core, and an arena keeps much of the memory it once
held: with a thread a connection (and the database's own threads for each read) the process grew
by each thread's passing peak, 72 to 182 MB in 6 minutes of 200 clients asking histories on 15
cores, 72 to 86 MB with 4 arenas. Fewer arenas make the database's threads wait for each other
more: a history answer alone took 8 % longer with 4, 20 % with 2; under that load as many were
answered."""
import ctypes

M_ARENA_MAX = -8   # mallopt's parameter number (malloc.h)
SERVE_ARENAS = 4


def limit_arenas(most=SERVE_ARENAS):
    """At most `most` malloc arenas from now on; False where the C library has no mallopt (not
    glibc), which leaves its allocator as it is."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes, mallopt.restype = (ctypes.c_int, ctypes.c_int), ctypes.c_int
    return mallopt(M_ARENA_MAX, most) == 1
