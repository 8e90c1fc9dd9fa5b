"""Calls and scripts run in a Python process of their own, whose address
space they can bound, so that a size the machine cannot give fails a test
instead of the machine: without the limit an overcommitting kernel would
accept the allocation and kill the process once it was filled."""

import os
import re
import resource
import subprocess
import sys
import textwrap

# Far less than any of the sizes refused, far more than any call needs.
EXTRA_BYTES = 4 << 30


def memory_refusal(name, size=r"\d+"):
    """The pattern of the memory check's refusal of `size` bytes (any number
    by default) for the argument `name`."""
    return (rf"Invalid parameter: {re.escape(name)} asks for {size} bytes, more than the \d+ "
            r"bytes of memory this machine can give\.")


def print_memory_errors(calls, scope):
    """Evaluates each expression of `calls` in `scope`, printing a line for
    each: "returned", or the message of the MemoryError it raised."""
    for call in calls:
        try:
            eval(call, scope)
            print("returned")
        except MemoryError as error:
            print(error)


def limit_address_space(extra_bytes):
    """Lets this process's address space grow by at most `extra_bytes` from now on."""
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (used + extra_bytes, used + extra_bytes))


def _run(script, timeout, **extra_env):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **extra_env)
    return subprocess.run([sys.executable, "-c", script], env=env, timeout=timeout,
                          capture_output=True, text=True)


def run_script(script, timeout=300):
    """The standard output of `script`, run with this process's module path."""
    done = _run(textwrap.dedent(script), timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def outcome_within_memory(setup, call, extra_bytes=EXTRA_BYTES):
    """Runs the Python source `setup`, then the expression `call` with the
    address space limited to what setup left plus `extra_bytes`. Returns
    "<exception type>: <message>" for what the call raised, "returned" when
    it returned, or the process's exit status when it died."""
    script = "\n".join([
        "from memory_limit import limit_address_space",
        setup,
        f"limit_address_space({extra_bytes})",
        "try:",
        f"    {call}",
        "    print('returned')",
        "except BaseException as error:",
        "    print(type(error).__name__ + ': ' + str(error))",
    ])
    done = _run(script, 300, OMP_NUM_THREADS="2")
    if done.returncode != 0:
        return f"exit status {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.splitlines()[-1]
