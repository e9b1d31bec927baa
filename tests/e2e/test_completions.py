"""The completion scripts of the built corvale, run in the shells they are written for."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from corvale_e2e import program

COMMANDS = ["login", "logout", "status", "servers", "connect", "disconnect", "account", "killswitch-off",
            "lockdown", "autoconnect", "killswitch", "lan", "exclude", "completions", "help"]
PROTOCOLS = ["wireguard", "wg", "xray", "shadowsocks", "ss", "openvpn", "ovpn"]


def completion_script(shell):
    r = subprocess.run([str(program("corvale")), "completions", shell], capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0 or r.stderr:
        raise AssertionError(f"corvale completions {shell}: {r.returncode} {r.stderr}")
    return r.stdout


class CompletionScripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Path(tempfile.mkdtemp(prefix="corvale-completions-"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.files = {}
        for shell in ("bash", "zsh", "fish"):
            cls.files[shell] = cls.dir / shell
            cls.files[shell].write_text(completion_script(shell))

    def bash_complete(self, *words):
        """COMPREPLY of _corvale for the words as bash splits them, the last being completed."""
        array = " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)
        script = (f'source {self.files["bash"]} && COMP_WORDS=({array}) && COMP_CWORD={len(words) - 1} && '
                  'COMP_LINE="${COMP_WORDS[*]}" && _corvale && printf "%s\\n" "${COMPREPLY[@]}"')
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], capture_output=True, text=True,
                           timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""), script)
        return [line for line in r.stdout.splitlines() if line]

    def test_bash(self):
        r = subprocess.run(["bash", "-n", str(self.files["bash"])], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        cases = [
            (("corvale", "con"), ["connect"]),
            (("corvale", ""), COMMANDS),
            (("corvale", "-"), ["-V", "--version", "-h", "--help"]),
            (("corvale", "connect", "paris", "--k"), ["--killswitch"]),
            (("corvale", "connect", "paris", "-p", ""), PROTOCOLS),
            (("corvale", "connect", "--protocol", "s"), ["shadowsocks", "ss"]),
            # --protocol=o reaches the function as three words.
            (("corvale", "servers", "--protocol", "=", "o"), ["openvpn", "ovpn"]),
            (("corvale", "servers", "--protocol", "="), PROTOCOLS),
            (("corvale", "status", "--"), ["--help", "--json"]),
            (("corvale", "account", "--j"), ["--json"]),
            # Free text: nothing to offer for an address or a server name.
            (("corvale", "connect", "--bypass", ""), []),
            (("corvale", "connect", ""), []),
            (("corvale", "-V", "dis"), ["disconnect"]),
            (("corvale", "help", "kill"), ["killswitch-off", "killswitch"]),
            (("corvale", "completions", ""), ["bash", "zsh", "fish"]),
            (("corvale", "frobnicate", ""), []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.bash_complete(*words), expected)

    def test_bash_registers_for_corvale(self):
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", f"source {self.files['bash']} && complete -p corvale"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout, "complete -F _corvale corvale\n")

    def test_zsh(self):
        if not shutil.which("zsh"):
            self.skipTest("zsh is not installed")
        text = self.files["zsh"].read_text()
        self.assertTrue(text.startswith("#compdef corvale\n"))
        r = subprocess.run(["zsh", "-n", str(self.files["zsh"])], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_fish(self):
        if not shutil.which("fish"):
            self.skipTest("fish is not installed")

        def complete(line):
            r = subprocess.run(["fish", "--no-config", "-c", f"source {self.files['fish']}; complete -C '{line}'"],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, ""), line)
            return sorted(entry.split("\t")[0] for entry in r.stdout.splitlines())

        self.assertEqual(complete("corvale "), sorted(COMMANDS))
        self.assertEqual(complete("corvale con"), ["connect"])
        self.assertEqual(complete("corvale connect paris --protocol "), sorted(PROTOCOLS))
        self.assertEqual(complete("corvale servers --"), ["--help", "--json", "--protocol"])
        self.assertEqual(complete("corvale completions "), ["bash", "fish", "zsh"])
        self.assertEqual(complete("corvale connect --bypass "), [])


if __name__ == "__main__":
    unittest.main()
