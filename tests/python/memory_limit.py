"""Scripts run in a Python process of their own, whose address space they can bound."""

import os
import resource
import subprocess
import sys
import textwrap


def limit_address_space(extra_bytes):
    """Lets this process's address space grow by at most `extra_bytes` from now on."""
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (used + extra_bytes, used + extra_bytes))


def run_script(script, timeout=300):
    """The standard output of `script`, run with this process's module path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env,
                          timeout=timeout, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout
