"""scripts/setup.sh against a package manager of stubs: which packages it
takes as installed, and how it waits for another package manager's lock."""

import os
import shutil
import subprocess
import tempfile
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "setup.sh")

# dpkg-query: the status of a package from status.txt ("name status"), the
# rest installed; "none" is a package dpkg does not know.
DPKG_QUERY = r"""#!/bin/sh
pkg=$(eval echo "\${$#}")
st=$(awk -v p="$pkg" '$1 == p { print $2 }' "$STUBS/status.txt")
[ "$st" = none ] && { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
echo "${st:-installed}"
"""
# apt-get: notes its arguments; a call of the command that the next line of
# fail.txt names ("update E: ...") fails with that message, and the line
# goes, unless the message is "forever".
APT_GET = r"""#!/bin/sh
echo "$*" >> "$STUBS/apt.log"
line=$(head -n 1 "$STUBS/fail.txt")
cmd=${line%% *} msg=${line#* }
case " $* " in *" $cmd "*) ;; *) exit 0 ;; esac
if [ "$msg" = forever ]; then
	msg="E: Could not get lock /var/lib/apt/lists/lock. It is held by process 99 (apt-get)"
else
	sed -i 1d "$STUBS/fail.txt"
fi
echo "$msg" >&2
exit 100
"""
SLEEP = '#!/bin/sh\necho "$*" >> "$STUBS/sleep.log"\n'
SUDO = '#!/bin/sh\nexec "$@"\n'

LISTS_LOCK = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
FRONTEND_LOCK = ("E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), "
                 "is another process using it?")

# (statuses of the extra packages, apt-get failures, exit status, apt-get
# calls, sleeps, waits said, a text the output must hold)
CASES = [
    # Triggers still to run: configured, so usable.
    ({"zz-pending": "triggers-pending", "zz-awaited": "triggers-awaited"}, [], 0, [], 0, 0, None),
    ({"zz-half": "half-configured", "zz-unpacked": "unpacked", "zz-new": "none",
      "zz-ok": "installed"}, [], 0,
     ["update -qq", "install -y -qq --no-install-recommends zz-half zz-unpacked zz-new"], 0, 0,
     "setup: installing zz-half zz-unpacked zz-new"),
    # Another package manager holds the lists' lock, then dpkg's: waited for.
    ({"zz-new": "none"}, ["update " + LISTS_LOCK, "update " + LISTS_LOCK,
                          "install " + FRONTEND_LOCK], 0,
     ["update -qq"] * 3 + ["install -y -qq --no-install-recommends zz-new"] * 2, 3, 2,
     "setup: waiting for the package manager: " + LISTS_LOCK),
    # It never lets go: given up after a bound, saying so.
    ({"zz-new": "none"}, ["update forever"], 1, ["update -qq"] * 60, 59, 1,
     "setup: the package manager stayed busy"),
    # Any other failure is not waited for.
    ({"zz-new": "none"}, ["install E: Unable to locate package zz-new"], 1,
     ["update -qq", "install -y -qq --no-install-recommends zz-new"], 0, 0,
     "E: Unable to locate package zz-new"),
]


class Setup(unittest.TestCase):
    def test_installed_packages_and_lock_waits(self):
        for statuses, fails, rc, calls, sleeps, waits, text in CASES:
            with self.subTest(statuses=statuses, fails=fails[:1]):
                stubs = tempfile.mkdtemp(prefix="zel-setup-")
                try:
                    for name, body in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET),
                                       ("sleep", SLEEP), ("sudo", SUDO)):
                        with open(os.path.join(stubs, name), "w") as f:
                            f.write(body)
                        os.chmod(os.path.join(stubs, name), 0o755)
                    with open(os.path.join(stubs, "status.txt"), "w") as f:
                        f.write("".join("%s %s\n" % kv for kv in statuses.items()))
                    with open(os.path.join(stubs, "fail.txt"), "w") as f:
                        f.write("".join(x + "\n" for x in fails))
                    env = dict(os.environ, STUBS=stubs, PATH=stubs + ":/usr/bin:/bin")
                    p = subprocess.run(["bash", SETUP] + list(statuses), env=env,
                                       capture_output=True, text=True, timeout=120)
                    self.assertEqual(p.returncode, rc, p.stdout + p.stderr)
                    logged = {}
                    for log in ("apt.log", "sleep.log"):
                        path = os.path.join(stubs, log)
                        logged[log] = []
                        if os.path.exists(path):
                            with open(path) as f:
                                logged[log] = f.read().splitlines()
                    self.assertEqual([c.replace("-o DPkg::Lock::Timeout=10 ", "")
                                      for c in logged["apt.log"]], calls)
                    self.assertEqual(len(logged["sleep.log"]), sleeps)
                    if text:
                        self.assertIn(text, p.stdout + p.stderr)
                    # Each wait is said once, not at every try.
                    self.assertEqual((p.stdout + p.stderr).count("waiting for"), waits)
                finally:
                    shutil.rmtree(stubs)


if __name__ == "__main__":
    unittest.main()
