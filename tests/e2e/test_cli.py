"""The command line end to end: help, usage, version and error texts, byte for byte.

None of these runs needs a Vault server: option and argument errors come before any loading,
and a handler's error is reached through the missing-paths report."""

import unittest

import harness
from expect import (EXPORT_USAGE, GLOBAL_FLAGS, PATHS_REQUIRED, completion_answer,
                    directive_note, error_path)

ROOT_COMMANDS = (
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  env         Create a .env file with the secrets\n"
    "  export      Export secrets as bash commands\n"
    "  help        Help about any command\n"
    "  run         Run a command with the secrets as environment variables\n")

ROOT_HELP = (
    "Load secrets from Vault and export them as environment variables\n"
    "\n"
    "Usage:\n"
    "  envhatch [command]\n"
    "\n"
    + ROOT_COMMANDS +
    "\n"
    "Flags:\n"
    "  -e, --engine string      Name of the KV secrets engine\n"
    "  -h, --help               help for envhatch\n"
    "  -p, --path strings       Comma-separated paths to the KV secrets (required)\n"
    "  -r, --role string        Role to use when resolving ID token "
    "(required if VAULT_ID_TOKEN is set)\n"
    "      --role-id string     Role ID for AppRole authentication\n"
    "      --secret-id string   Secret ID for AppRole authentication\n"
    "  -v, --version            version for envhatch\n"
    "\n"
    "Use \"envhatch [command] --help\" for more information about a command.\n")

# The root's usage as the unknown help topic shows it: the root never got its help option.
ROOT_USAGE_WITHOUT_HELP = (
    "Usage:\n"
    "  envhatch [command]\n"
    "\n"
    + ROOT_COMMANDS +
    "\n"
    "Flags:\n"
    "  -e, --engine string      Name of the KV secrets engine\n"
    "  -p, --path strings       Comma-separated paths to the KV secrets (required)\n"
    "  -r, --role string        Role to use when resolving ID token "
    "(required if VAULT_ID_TOKEN is set)\n"
    "      --role-id string     Role ID for AppRole authentication\n"
    "      --secret-id string   Secret ID for AppRole authentication\n"
    "\n"
    "Use \"envhatch [command] --help\" for more information about a command.\n")

ENV_USAGE = (
    "Usage:\n"
    "  envhatch env [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help       help for env\n"
    "  -u, --unquoted   Do not wrap values in quotes\n"
    "\n"
    + GLOBAL_FLAGS)

RUN_USAGE = (
    "Usage:\n"
    "  envhatch run [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help             help for run\n"
    "      --ignore-if-fail   Continue running command even if secret loading fails\n"
    "\n"
    + GLOBAL_FLAGS)

COMPLETION_HELP = (
    "Generate the autocompletion script for envhatch for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  envhatch completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    + GLOBAL_FLAGS +
    "\n"
    "Use \"envhatch completion [command] --help\" for more information about a command.\n")

SHELL_FLAGS = (
    "Flags:\n"
    "  -h, --help              help for {shell}\n"
    "      --no-descriptions   disable completion descriptions\n"
    "\n")

BASH_USAGE = (
    "Usage:\n"
    "  envhatch completion bash\n"
    "\n"
    + SHELL_FLAGS.format(shell="bash") + GLOBAL_FLAGS)

BASH_HELP = (
    "Generate the autocompletion script for the bash shell.\n"
    "\n"
    "This script depends on the 'bash-completion' package.\n"
    "If it is not installed already, you can install it via your OS's package manager.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(envhatch completion bash)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "#### Linux:\n"
    "\n"
    "\tenvhatch completion bash > /etc/bash_completion.d/envhatch\n"
    "\n"
    "#### macOS:\n"
    "\n"
    "\tenvhatch completion bash > $(brew --prefix)/etc/bash_completion.d/envhatch\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n"
    "\n"
    + BASH_USAGE)

FISH_HELP = (
    "Generate the autocompletion script for the fish shell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tenvhatch completion fish | source\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\tenvhatch completion fish > ~/.config/fish/completions/envhatch.fish\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n"
    "\n"
    "Usage:\n"
    "  envhatch completion fish [flags]\n"
    "\n"
    + SHELL_FLAGS.format(shell="fish") + GLOBAL_FLAGS)

ZSH_HELP_START = (
    "Generate the autocompletion script for the zsh shell.\n"
    "\n"
    "If shell completion is not already enabled in your environment you will need\n"
    "to enable it.  You can execute the following once:\n"
    "\n"
    "\techo \"autoload -U compinit; compinit\" >> ~/.zshrc\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(envhatch completion zsh)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "#### Linux:\n"
    "\n"
    "\tenvhatch completion zsh > \"${fpath[1]}/_envhatch\"\n"
    "\n"
    "#### macOS:\n"
    "\n"
    "\tenvhatch completion zsh > $(brew --prefix)/share/zsh/site-functions/_envhatch\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n"
    "\n"
    "Usage:\n"
    "  envhatch completion zsh [flags]\n")

POWERSHELL_HELP_START = (
    "Generate the autocompletion script for powershell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tenvhatch completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "To load completions for every new session, add the output of the above command\n"
    "to your powershell profile.\n"
    "\n"
    "Usage:\n"
    "  envhatch completion powershell [flags]\n")


class CliTestCase(harness.E2ETestCase):

    def assertRun(self, args, stdout, stderr="", status=0, **env):
        """envhatch with args prints exactly stdout and stderr and ends with status."""
        self.assertOutput(self.envhatch(args, **env), stdout, stderr, status, msg=args)

    def assertFailure(self, args, error, usage, **env):
        """envhatch with args takes the error path with error and the usage."""
        self.assertRun(args, "", error_path(error, usage), 1, **env)


class HelpTest(CliTestCase):

    def test_root_help(self):
        for args in ([], ["-h"], ["--help"], ["help"], ["--help", "export"], ["-h", "export"],
                     ["--help", "--version"], ["--", "export"]):
            with self.subTest(args=args):
                self.assertRun(args, ROOT_HELP)

    def test_subcommand_help(self):
        cases = [
            (["export", "--help"], "Export secrets as bash commands\n\n" + EXPORT_USAGE),
            (["help", "export"], "Export secrets as bash commands\n\n" + EXPORT_USAGE),
            (["env", "-h"], "Create a .env file with the secrets\n\n" + ENV_USAGE),
            (["run", "--help"],
             "Run a command with the secrets as environment variables\n\n" + RUN_USAGE),
            (["run", "app", "-h"],
             "Run a command with the secrets as environment variables\n\n" + RUN_USAGE),
            (["completion"], COMPLETION_HELP),
            (["completion", "nosuch"], COMPLETION_HELP),
            (["help", "completion"], COMPLETION_HELP),
            (["completion", "bash", "--help"], BASH_HELP),
            (["help", "completion", "bash"], BASH_HELP),
            (["completion", "fish", "-h"], FISH_HELP),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertRun(args, text)

    def test_zsh_and_powershell_help(self):
        for shell, start in (("zsh", ZSH_HELP_START), ("powershell", POWERSHELL_HELP_START)):
            with self.subTest(shell=shell):
                result = self.envhatch(["help", "completion", shell])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode(),
                                 start + "\n" + SHELL_FLAGS.format(shell=shell) + GLOBAL_FLAGS)

    def test_help_command_help(self):
        self.assertRun(
            ["help", "help"],
            "Help provides help for any command in the application.\n"
            "Simply type envhatch help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  envhatch help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n"
            "\n" + GLOBAL_FLAGS)

    def test_unknown_help_topic(self):
        self.assertRun(["help", "nosuch"], "",
                       "Unknown help topic [`nosuch`]\n" + ROOT_USAGE_WITHOUT_HELP)
        self.assertRun(["help", "no`such", "x"], "",
                       "Unknown help topic [\"no`such\" `x`]\n" + ROOT_USAGE_WITHOUT_HELP)

    def test_version(self):
        for args in (["--version"], ["-v"], ["-v", "export"], ["--version=true"]):
            with self.subTest(args=args):
                self.assertRun(args, "envhatch version v0.8\n")


class ErrorTest(CliTestCase):

    def test_option_errors_show_the_usage_of_the_selected_command(self):
        cases = [
            (["export", "--nosuch"], "unknown flag: --nosuch", EXPORT_USAGE),
            (["export", "-v"], "unknown shorthand flag: 'v' in -v", EXPORT_USAGE),
            (["run", "app", "--serve"], "unknown flag: --serve", RUN_USAGE),
            (["env", "-uv"], "unknown shorthand flag: 'v' in -v", ENV_USAGE),
            (["env", "--unquoted=yes"],
             "invalid argument \"yes\" for \"-u, --unquoted\" flag: parsing \"yes\": "
             "invalid syntax", ENV_USAGE),
            (["export", "--path"], "flag needs an argument: --path", EXPORT_USAGE),
            (["export", "-p"], "flag needs an argument: 'p' in -p", EXPORT_USAGE),
            (["export", "---path"], "bad flag syntax: ---path", EXPORT_USAGE),
            (["export", "-p", "a,b\"c"],
             "invalid argument \"a,b\\\"c\" for \"-p, --path\" flag: parse error on line 1, "
             "column 4: bare \" in non-quoted-field", EXPORT_USAGE),
            (["-x"], "unknown shorthand flag: 'x' in -x", ROOT_HELP[ROOT_HELP.index("Usage:"):]),
            (["run"], "requires at least 1 arg(s), only received 0", RUN_USAGE),
            (["completion", "bash", "x"],
             "unknown command \"x\" for \"envhatch completion bash\"", BASH_USAGE),
        ]
        for args, error, usage in cases:
            with self.subTest(args=args):
                self.assertFailure(args, error, usage)

    def test_handler_error_after_the_options(self):
        # With no path anywhere the loading driver fails before any request.
        self.assertFailure(["export"], PATHS_REQUIRED, EXPORT_USAGE)
        self.assertFailure(["export", "extra", "--path="], PATHS_REQUIRED, EXPORT_USAGE)
        self.assertFailure(["run", "--", "app", "--serve"], PATHS_REQUIRED, RUN_USAGE)
        self.assertFailure(["run", "app", "--", "--serve"], PATHS_REQUIRED, RUN_USAGE)

    def test_unknown_command(self):
        def text(word, suggestions=()):
            message = f"unknown command \"{word}\" for \"envhatch\""
            if suggestions:
                message += "\n\nDid you mean this?\n" + "".join(f"\t{s}\n" for s in suggestions)
            return message

        cases = [
            ("exprot", ["export"]),
            ("e", ["export", "env"]),
            ("EXPORT", ["export"]),
            ("comp", ["completion"]),
            ("hlp", []),
            ("nosuch", []),
        ]
        for word, suggestions in cases:
            with self.subTest(word=word):
                message = text(word, suggestions)
                self.assertRun(["-p", "a", word, "--nosuch"], "",
                               error_path(message, "Run 'envhatch --help' for usage."), 1)


class CompletionCommandTest(CliTestCase):

    def test_scripts_are_written_to_standard_output(self):
        for shell, first_line in (("bash", "# bash completion for envhatch"),
                                  ("zsh", "#compdef envhatch"),
                                  ("fish", "# fish completion for envhatch"),
                                  ("powershell", "# powershell completion for envhatch")):
            for extra, request in (([], " __complete "),
                                   (["--no-descriptions"], " __completeNoDesc ")):
                with self.subTest(shell=shell, extra=extra):
                    result = self.envhatch(["completion", shell, *extra])
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr, b"")
                    script = result.stdout.decode()
                    self.assertTrue(script.startswith(first_line + "\n"), script[:80])
                    self.assertIn(request, script)

    def test_hidden_command_answers(self):
        cases = [
            (["__complete", "export", "--p"],
             ["--path\tComma-separated paths to the KV secrets (required)"], ("NoFileComp",),
             ""),
            (["__completeNoDesc", ""], ["completion", "env", "export", "help", "run"],
             ("NoFileComp",), ""),
            (["__complete", "export", "--path", ""], [], (), ""),
            (["__complete", "-v", ""], [], ("NoFileComp",), ""),
            (["__complete", "nosuch", ""], [], (),
             "[Debug] [Error] Unable to find a command for arguments: [nosuch]\n"),
        ]
        for args, candidates, directive, debug in cases:
            with self.subTest(args=args):
                self.assertRun(args, completion_answer(candidates, *directive),
                               debug + directive_note(*directive))

    def test_hidden_command_without_words(self):
        usage = (
            "Usage:\n"
            "  envhatch __complete [command-line]\n"
            "\n"
            "Aliases:\n"
            "  __complete, __completeNoDesc\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for __complete\n"
            "\n" + GLOBAL_FLAGS)
        self.assertFailure(["__complete"], "requires at least 1 arg(s), only received 0", usage)

    def test_debug_file_gets_the_error_lines(self):
        debug = f"{self.tmp}/debug.log"
        self.envhatch(["__complete", "nosuch", ""], BASH_COMP_DEBUG_FILE=debug)
        self.envhatch(["__complete", "export", "--bad", ""], BASH_COMP_DEBUG_FILE=debug)
        with open(debug, encoding="utf-8") as file:
            self.assertEqual(
                file.read(),
                "[Debug] [Error] Unable to find a command for arguments: [nosuch]\n"
                "[Debug] [Error] Error while parsing flags from args [--bad]: "
                "unknown flag: --bad\n")


if __name__ == "__main__":
    unittest.main()
