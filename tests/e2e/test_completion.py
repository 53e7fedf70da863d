"""Shell completion end to end: the generated scripts loaded into real bash, fish and zsh.

Each shell runs with the built binary's directory first on PATH. Directive bits that the
program's own tree never produces are checked with a stand-in `envhatch` that prints a fixed
answer and records the words it was asked for."""

import os
import pty
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from expect import DIRECTIVES, completion_answer as answer

BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"
TIMEOUT = 30

ROOT_COMMANDS = ["completion", "env", "export", "help", "run"]

# Lines typed with an AppRole secret ID, and the request that the debug log must show for
# each: the value of --secret-id, as its own word or after "=", never appears.
SECRET_ID = "s3cr3t-id-value"
SECRET_ID_REQUESTS = [
    (f"envhatch --secret-id {SECRET_ID} ex", "asking: envhatch __complete --secret-id *** ex"),
    (f"envhatch export --secret-id={SECRET_ID} --p",
     "asking: envhatch __complete export --secret-id=*** --p"),
    (f"envhatch --secret-id {SECRET_ID}", "asking: envhatch __complete --secret-id ***"),
    (f"envhatch --secret-id={SECRET_ID}", "asking: envhatch __complete --secret-id=***"),
]

BASH_DRIVER = r'''
source "$BASH_COMPLETION_FILE"
source "$SCRIPT"
line=$1
COMP_LINE=$line
COMP_POINT=${#line}
read -ra COMP_WORDS <<<"$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMPREPLY=()
spec=$(complete -p envhatch) || exit 3
function=${spec##*-F }
function=${function%% *}
"$function" envhatch "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

FAKE_PROGRAM = """#!/bin/sh
printf '%s\\n' "$@" >"$FAKE_REQUEST"
printf '%s' "$FAKE_ANSWER"
"""


class ShellCompletionCase(unittest.TestCase):
    """A temp dir with a few files (cwd of the shells), the scripts, and a fake program."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="envhatch-completion-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.files = os.path.join(self.tmp, "files")
        self.empty = os.path.join(self.tmp, "empty")
        for directory in (self.home, self.files, self.empty,
                          os.path.join(self.files, "sub", "inner")):
            os.makedirs(directory)
        for name in ("afile.txt", "bfile.json", "sub/c.json"):
            with open(os.path.join(self.files, name), "w", encoding="utf-8"):
                pass
        self.bin_dir = os.path.dirname(os.path.abspath(harness.envhatch_bin()))
        self.fake_dir = os.path.join(self.tmp, "fake")
        os.mkdir(self.fake_dir)
        fake = os.path.join(self.fake_dir, "envhatch")
        with open(fake, "w", encoding="utf-8") as file:
            file.write(FAKE_PROGRAM)
        os.chmod(fake, 0o755)
        self.fake_request = os.path.join(self.tmp, "request")

    def script(self, shell, descriptions=True):
        args = [harness.envhatch_bin(), "completion", shell]
        if not descriptions:
            args.append("--no-descriptions")
        result = subprocess.run(args, capture_output=True, timeout=TIMEOUT, check=True,
                                env=self.env())
        path = os.path.join(self.tmp, f"{shell}-{'desc' if descriptions else 'nodesc'}")
        with open(path, "wb") as file:
            file.write(result.stdout)
        return path

    def env(self, fake_answer=None, **extra):
        directory = self.bin_dir if fake_answer is None else self.fake_dir
        extra.setdefault("TERM", "dumb")
        env = harness.make_env(self.home, PATH=f"{directory}:/usr/bin:/bin", **extra)
        if fake_answer is not None:
            env["FAKE_ANSWER"] = fake_answer
            env["FAKE_REQUEST"] = self.fake_request
        return env

    def assert_debug_log_hides_the_secret_id(self, debug):
        with open(debug, encoding="utf-8") as file:
            log = file.read()
        self.assertFalse(SECRET_ID in log, "the secret ID is in the debug log")
        asked = [line for line in log.split("\n") if line.startswith("asking: ")]
        self.assertEqual(asked, [request for _, request in SECRET_ID_REQUESTS])

    def fake_request_words(self):
        with open(self.fake_request, encoding="utf-8") as file:
            return file.read().split("\n")[:-1]


class BashTest(ShellCompletionCase):

    def complete(self, line, descriptions=True, cwd=None, listing=False, fake_answer=None,
                 **extra):
        env = self.env(fake_answer, SCRIPT=self.script("bash", descriptions),
                       BASH_COMPLETION_FILE=BASH_COMPLETION, **extra)
        if listing:
            env["COMP_TYPE"] = "63"
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", line],
                                capture_output=True, timeout=TIMEOUT, env=env,
                                cwd=cwd or self.files)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [item for item in result.stdout.decode().split("\n") if item]

    def test_subcommands_and_options(self):
        self.assertEqual(self.complete("envhatch ex"), ["export"])
        self.assertEqual(self.complete("envhatch "), ROOT_COMMANDS)
        self.assertEqual(self.complete("envhatch export --p"), ["--path"])
        self.assertEqual(self.complete("envhatch -p app/a e"), ["env", "export"])
        self.assertEqual(self.complete("envhatch help completion "),
                         ["bash", "fish", "powershell", "zsh"])

    def test_descriptions_when_listing(self):
        self.assertEqual(self.complete("envhatch e", listing=True),
                         ["env     (Create a .env file with the secrets)",
                          "export  (Export secrets as bash commands)"])
        self.assertEqual(self.complete("envhatch e", listing=True, descriptions=False),
                         ["env", "export"])

    def test_nothing_after_a_value_taking_option(self):
        # Directive 0: no candidate of the program's own; only file names, of which there are
        # none here.
        for line in ("envhatch export --path ", "envhatch -e ", "envhatch export --role=x"):
            with self.subTest(line=line):
                self.assertEqual(self.complete(line, cwd=self.empty), [])

    def test_file_names_after_run_and_none_after_a_shell_command(self):
        self.assertEqual(sorted(self.complete("envhatch run ")),
                         ["afile.txt", "bfile.json", "sub"])
        self.assertEqual(self.complete("envhatch run a"), ["afile.txt"])
        self.assertEqual(self.complete("envhatch export --path=b"), ["bfile.json"])
        self.assertEqual(self.complete("envhatch completion bash "), [])

    def test_colon_in_the_word(self):
        # Bash replaces only the part after the last ":", so replies leave out what precedes it.
        with open(os.path.join(self.files, "c:d.txt"), "w", encoding="utf-8"):
            pass
        self.assertEqual(self.complete("envhatch run c:"), ["d.txt"])
        self.assertEqual(self.complete("envhatch export --path=c:"), ["d.txt"])

    def test_directive_bits(self):
        cases = [
            (answer(["one", "two"], "Error"), []),
            (answer(["json"], "FilterFileExt"), ["bfile.json", "sub"]),
            (answer([], "FilterDirs"), ["sub"]),
            (answer(["sub"], "FilterDirs"), ["inner"]),
            (answer(["b", "a"], "KeepOrder", "NoFileComp"), ["b", "a"]),
            (answer([]), ["afile.txt", "bfile.json", "sub"]),
            (answer([], "NoFileComp"), []),
        ]
        for fake_answer, expected in cases:
            with self.subTest(answer=fake_answer):
                got = self.complete("envhatch x ", fake_answer=fake_answer)
                self.assertEqual(got if fake_answer.startswith("b") else sorted(got), expected)

    def test_asks_with_the_words_so_far(self):
        self.complete("envhatch -p a export --path=", fake_answer=answer([], "NoFileComp"))
        self.assertEqual(self.fake_request_words(),
                         ["__complete", "-p", "a", "export", "--path="])
        self.complete("envhatch run ", fake_answer=answer([], "NoFileComp"), descriptions=False)
        self.assertEqual(self.fake_request_words(), ["__completeNoDesc", "run", ""])

    def test_debug_file(self):
        debug = os.path.join(self.tmp, "debug.log")
        self.complete("envhatch ex", BASH_COMP_DEBUG_FILE=debug)
        with open(debug, encoding="utf-8") as file:
            self.assertIn("envhatch __complete ex", file.read())
        os.remove(debug)
        for line, _ in SECRET_ID_REQUESTS:
            self.complete(line, BASH_COMP_DEBUG_FILE=debug)
        self.assert_debug_log_hides_the_secret_id(debug)


class FishTest(ShellCompletionCase):

    def complete(self, line, descriptions=True, cwd=None, fake_answer=None, **extra):
        command = f"source {self.script('fish', descriptions)}; complete -C {quote_fish(line)}"
        result = subprocess.run(["fish", "--no-config", "-c", command], capture_output=True,
                                timeout=TIMEOUT, env=self.env(fake_answer, **extra),
                                cwd=cwd or self.files)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [item for item in result.stdout.decode().split("\n") if item]

    def test_subcommands_and_options(self):
        self.assertEqual(self.complete("envhatch ex"), ["export\tExport secrets as bash commands"])
        self.assertEqual(self.complete("envhatch ex", descriptions=False), ["export"])
        self.assertEqual(self.complete("envhatch ", descriptions=False), ROOT_COMMANDS)
        self.assertEqual(self.complete("envhatch export --p"),
                         ["--path\tComma-separated paths to the KV secrets (required)"])
        self.assertEqual(self.complete("envhatch env -"),
                         sorted(self.complete("envhatch env -")))

    def test_nothing_after_a_value_taking_option(self):
        for line in ("envhatch export --path ", "envhatch -r "):
            with self.subTest(line=line):
                self.assertEqual(self.complete(line, cwd=self.empty), [])

    def test_file_names_after_run(self):
        self.assertEqual(self.complete("envhatch run "), ["afile.txt", "bfile.json", "sub/"])
        self.assertEqual(self.complete("envhatch completion fish "), [])

    def test_file_names_as_fish_completes_them(self):
        # The value of --option=, "~" and variables are fish's own file-name completion.
        self.assertEqual(self.complete("envhatch export --path=b"), ["--path=bfile.json"])
        os.symlink(self.files, os.path.join(self.home, "files"))
        self.assertEqual(self.complete("envhatch run ~/files/a"), ["~/files/afile.txt"])
        self.assertEqual(self.complete("envhatch run $HOME/files/s"), ["$HOME/files/sub/"])
        self.assertEqual(self.complete("envhatch -e=x --path=",
                                       fake_answer=answer(["json"], "FilterFileExt")),
                         ["--path=bfile.json", "--path=sub/"])
        self.assertEqual(self.complete("envhatch --path=a",
                                       fake_answer=answer(["alpha\tfirst"], "NoFileComp")),
                         ["--path=alpha\tfirst"])

    def test_directive_bits(self):
        cases = [
            (answer(["one", "two"], "Error"), []),
            # No space after the lone candidate.
            (answer(["only"], "NoSpace", "NoFileComp"), ["only", "only."]),
            (answer(["json"], "FilterFileExt"), ["bfile.json", "sub/"]),
            (answer([], "FilterDirs"), ["sub/"]),
            (answer(["sub"], "FilterDirs"), ["inner/"]),
            (answer(["b", "a"], "KeepOrder", "NoFileComp"), ["b", "a"]),
            (answer(["b", "a"], "NoFileComp"), ["a", "b"]),
            (answer([], "NoFileComp"), []),
        ]
        for fake_answer, expected in cases:
            with self.subTest(answer=fake_answer):
                self.assertEqual(self.complete("envhatch x ", fake_answer=fake_answer), expected)
        self.complete("envhatch -p a export ", fake_answer=answer([], "NoFileComp"))
        self.assertEqual(self.fake_request_words(), ["__complete", "-p", "a", "export", ""])


    def test_debug_file_hides_the_secret_id(self):
        debug = os.path.join(self.tmp, "debug.log")
        for line, _ in SECRET_ID_REQUESTS:
            self.complete(line, BASH_COMP_DEBUG_FILE=debug)
        self.assert_debug_log_hides_the_secret_id(debug)


def quote_zsh(text):
    """text as a $'...' word (tabs and line feeds escaped)."""
    return "$'" + text.replace("\t", "\\t").replace("\n", "\\n") + "'"


def quote_fish(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


ZSH_SETUP = r'''
PS1='> '
autoload -Uz compinit && compinit -u -D
source "$SCRIPT"
# Record what the completion adds: the matches, and the display strings when given.
compadd() {
  if (( ${@[(I)-[OADE]]} )); then builtin compadd "$@"; return; fi
  local -a hits
  builtin compadd -A hits "$@"
  local at=${@[(i)-d]}
  if (( at < $# )); then print -rl -- "${(@P)${@[at+1]}}" >>"$CAPTURE.displays"; fi
  print -rl -- $hits >>"$CAPTURE"
  builtin compadd "$@"
}
# Ctrl-T completes and then marks the end on the terminal, so that no key is typed ahead
# of a running completion.
complete-and-mark() {
  zle complete-word
  print -rn -- "COMPLETION-""DONE" >&2
}
zle -N complete-and-mark
bindkey '^T' complete-and-mark
echo SET''UP-DONE
'''


class ZshSession:
    """An interactive zsh on a pseudo-terminal, with the script loaded and compadd recorded."""

    def __init__(self, test, script, cwd, fake=False):
        self.capture = os.path.join(test.tmp, "capture")
        self.answer = os.path.join(test.tmp, "answer")
        env = test.env("" if fake else None, SCRIPT=script, CAPTURE=self.capture, TERM="xterm")
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(["zsh", "-f", "-i"], stdin=slave, stdout=slave,
                                        stderr=slave, env=env, cwd=cwd, start_new_session=True)
        os.close(slave)
        self.buffer = b""
        self.send(ZSH_SETUP)
        self.read_until(b"SETUP-DONE")

    def close(self):
        self.process.kill()
        self.process.wait(timeout=TIMEOUT)
        os.close(self.master)

    def send(self, text):
        os.write(self.master, text.encode())

    def read_until(self, token):
        deadline = time.monotonic() + TIMEOUT
        while token not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"zsh did not print {token!r}: {self.buffer[-400:]!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                self.buffer += os.read(self.master, 65536)
        self.buffer = self.buffer[self.buffer.index(token) + len(token):]

    def complete(self, line):
        """Types the line and a tab; returns (matches, displays) that were added."""
        for path in (self.capture, self.capture + ".displays"):
            if os.path.exists(path):
                os.remove(path)
        self.send(line + "\x14")
        self.read_until(b"COMPLETION-DONE")
        self.send("\x15")  # clears the line for the next one
        return self._lines(self.capture), self._lines(self.capture + ".displays")

    @staticmethod
    def _lines(path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as file:
            return file.read().split("\n")[:-1]


class ZshTest(ShellCompletionCase):

    def session(self, descriptions=True, cwd=None, fake=False):
        session = ZshSession(self, self.script("zsh", descriptions), cwd or self.files, fake)
        self.addCleanup(session.close)
        return session

    def test_with_descriptions(self):
        zsh = self.session()
        self.assertEqual(zsh.complete("envhatch ex"),
                         (["export"], ["export  -- Export secrets as bash commands"]))
        matches, displays = zsh.complete("envhatch ")
        self.assertEqual(matches, ROOT_COMMANDS)
        self.assertEqual(displays[1], "env         -- Create a .env file with the secrets")
        self.assertEqual(zsh.complete("envhatch export --p"),
                         (["--path"],
                          ["--path  -- Comma-separated paths to the KV secrets (required)"]))

    def test_without_descriptions(self):
        zsh = self.session(descriptions=False)
        self.assertEqual(zsh.complete("envhatch ex"), (["export"], []))
        self.assertEqual(zsh.complete("envhatch completion "),
                         (["bash", "fish", "powershell", "zsh"], []))

    def test_file_names_after_run_and_nothing_after_a_value_taking_option(self):
        zsh = self.session()
        self.assertEqual(zsh.complete("envhatch run ")[0], ["afile.txt", "bfile.json", "sub"])
        self.assertEqual(zsh.complete("envhatch completion zsh "), ([], []))
        empty = self.session(cwd=self.empty)
        self.assertEqual(empty.complete("envhatch export --path "), ([], []))
        self.assertEqual(empty.complete("envhatch -e "), ([], []))

    def test_value_of_an_option_word(self):
        # Only the part after "=" of an "--option=value" word is completed.
        self.assertEqual(self.session().complete("envhatch export --path=b")[0], ["bfile.json"])
        zsh = self.session(fake=True)
        zsh.send("FAKE_ANSWER=%s\n" % quote_zsh(answer(["alpha\tfirst"], "NoFileComp")))
        self.assertEqual(zsh.complete("envhatch --path=a"), (["alpha"], ["alpha  -- first"]))
        self.assertEqual(self.fake_request_words(), ["__complete", "--path=a"])

    def test_directive_bits(self):
        zsh = self.session(fake=True)
        cases = [
            (answer(["one", "two"], "Error"), []),
            (answer(["json"], "FilterFileExt"), ["bfile.json", "sub"]),
            (answer([], "FilterDirs"), ["sub"]),
            (answer(["sub"], "FilterDirs"), ["inner"]),
            (answer(["b\tsecond", "a"], "KeepOrder", "NoFileComp"), ["b", "a"]),
            (answer([]), ["afile.txt", "bfile.json", "sub"]),
            (answer([], "NoFileComp"), []),
        ]
        for fake_answer, expected in cases:
            with self.subTest(answer=fake_answer):
                zsh.send("FAKE_ANSWER=%s\n" % quote_zsh(fake_answer))
                self.assertEqual(zsh.complete("envhatch x ")[0], expected)
        self.assertEqual(self.fake_request_words(), ["__complete", "x", ""])


    def test_debug_file_hides_the_secret_id(self):
        debug = os.path.join(self.tmp, "debug.log")
        zsh = self.session()
        zsh.send(f"export BASH_COMP_DEBUG_FILE={debug}\n")
        for line, _ in SECRET_ID_REQUESTS:
            zsh.complete(line)
        self.assert_debug_log_hides_the_secret_id(debug)


class PowershellScriptTest(ShellCompletionCase):
    """No PowerShell here: the script's structure and its request are checked as text."""

    def test_structure(self):
        for descriptions, request in ((True, "__complete"), (False, "__completeNoDesc")):
            with open(self.script("powershell", descriptions), encoding="utf-8") as file:
                script = file.read()
            self.assertIn("Register-ArgumentCompleter -Native -CommandName 'envhatch' "
                          "-ScriptBlock {", script)
            self.assertIn(f"$answer = @(& $program {request} @request 2>$null)", script)
            self.assertIn("param($wordToComplete, $commandAst, $cursorPosition)", script)
            self.assertIn("$env:BASH_COMP_DEBUG_FILE", script)
            # The request is logged only through the function that hides the secret ID.
            self.assertIn(f"__envhatch_debug_request $program {request} @request", script)
            self.assertIn("'--secret-id=***'", script)
            self.assertNotIn('__envhatch_debug "asking: $program', script)
            for bit in DIRECTIVES.values():
                self.assertIn(f"$directive -band {bit})", script)
            self.assertEqual(script.count("{"), script.count("}"))
            self.assertEqual(script.count("("), script.count(")"))


if __name__ == "__main__":
    unittest.main()
