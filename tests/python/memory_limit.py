"""Calls run in a process of their own under an address-space limit, so that
a size the machine cannot give fails a test instead of the machine: without
the limit an overcommitting kernel would accept the allocation and kill the
process once it was filled."""

import os
import subprocess
import sys

# Far less than any of the sizes refused, far more than any call needs.
EXTRA_BYTES = 4 << 30


def outcome_within_memory(setup, call, extra_bytes=EXTRA_BYTES):
    """Runs the Python source `setup`, then the expression `call` with the
    address space limited to what setup left plus `extra_bytes`. Returns
    "<exception type>: <message>" for what the call raised, "returned" when
    it returned, or the process's exit status when it died."""
    script = "\n".join([
        "import os, resource",
        setup,
        "with open('/proc/self/statm') as statm:",
        "    used = int(statm.read().split()[0]) * os.sysconf('SC_PAGE_SIZE')",
        f"resource.setrlimit(resource.RLIMIT_AS, (used + {extra_bytes}, used + {extra_bytes}))",
        "try:",
        f"    {call}",
        "    print('returned')",
        "except BaseException as error:",
        "    print(type(error).__name__ + ': ' + str(error))",
    ])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OMP_NUM_THREADS="2")
    done = subprocess.run([sys.executable, "-c", script], env=env, timeout=300,
                          capture_output=True, text=True)
    if done.returncode != 0:
        return f"exit status {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()[-1]
