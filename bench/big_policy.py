"""Policies of a phone's size for the benchmarks: the kernel rig's policy
(tests/kernel/policy.conf) with domains and file types added, every
hundredth domain permissive, and a rule for each pair of them, 12 bytes of
the policy each, after its types."""

import os
import subprocess

from device import host_tool

HERE = os.path.dirname(os.path.abspath(__file__))
# Domains and file types added for a policy of 2 MB and of 12 MB.
BIG_POLICIES = {"2mb": 400, "12mb": 1000}


def big_policy(scratch, types, name):
    """The rig's policy with that many domains and file types more, every
    hundredth domain permissive, and a rule for each pair of them: 12 bytes
    of the policy each, after its types."""
    with open(os.path.join(HERE, "..", "tests", "kernel", "policy.conf")) as f:
        source = f.read()
    added = "".join(f"type d{n}, domain;\ntype f{n}, file_type;\n" for n in range(types))
    added += "".join(f"permissive d{n};\n" for n in range(0, types, 100))
    # checkpolicy takes no longer a list of names than some thousand bytes.
    for first in range(0, types, 200):
        for second in range(0, types, 200):
            added += ("allow { " + " ".join(f"d{n}" for n in range(first, min(types, first + 200)))
                      + " } { " + " ".join(f"f{n}" for n in range(second, min(types, second + 200)))
                      + " }:file read;\n")
    written = os.path.join(scratch, f"{name}.conf")
    with open(written, "w") as f:
        f.write(source.replace("\nrole r;\n", "\n" + added + "role r;\n", 1))
    compiled = os.path.join(scratch, name)
    subprocess.run([host_tool("checkpolicy"), "-M", "-U", "allow", "-c", "33", "-o", compiled,
                    written], check=True, capture_output=True)
    with open(compiled, "rb") as f:
        return f.read()
