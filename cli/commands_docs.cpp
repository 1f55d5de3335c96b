// SPDX-License-Identifier: MIT
// docs man | bash-completion: the manual page and the bash completion script, both made from the
// table of commands and the global options, so that a new command shows up in them by itself.
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "cli/cli.h"
#include "hid/discovery.h"

namespace quillon::cli {
namespace {

// roff: a backslash is written \e, a leading dot or quote would start a request, '-' is \-.
std::string Roff(const std::string& text) {
    std::string out;
    for (char ch : text) {
        // Escapes go to a separate string in one pass, so the backslashes added here are not
        // escaped again: `--all` becomes `\-\-all`.
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
    }
    // `\&` is roff's zero-width character: `.ptc` becomes `\&.ptc` and prints as text. Only the
    // start of the whole text is checked, so a text must not hold a line break followed by a dot.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Strings from the tables go through Roff; the literals here carry their own roff markup and must
// not, or their requests would print as text.
void ManPage(std::ostream& out) {
    out << ".TH QUILLON 1 \"\" \"Quillon " << kLibraryVersionText << "\" \"User Commands\"\n"
        << ".SH NAME\nquillon \\- control a Divovare USB audio headset over HID\n"
        << ".SH SYNOPSIS\n.B quillon\n[\\fIoptions\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]\n"
        << ".SH DESCRIPTION\n"
        << "quillon hosts the exports of the Quillon library: it finds the accessory among the machine's HID "
           "devices, shows its identity, switches its audio features, resets it and upgrades its firmware. "
           "With \\fB\\-\\-sim\\fR it runs against a simulated machine instead of the real devices.\n"
        << ".SH COMMANDS\n";
    for (const Command& command : Commands()) {
        // .TP takes the next line as the tag and what follows as the indented body, so name and
        // synopsis must share one line.
        out << ".TP\n.B " << Roff(command.name);
        if (*command.synopsis) out << " " << Roff(command.synopsis);
        out << "\n" << Roff(command.summary) << ". " << Roff(command.details) << "\n";
    }
    out << ".SH OPTIONS\n";
    for (const GlobalOption& option : GlobalOptions()) out << ".TP\n.B " << Roff(option.names) << "\n" << Roff(option.text) << "\n";
    out << ".SH EXIT STATUS\n" << Roff(kExitStatusText) << "\n"
        << ".SH FILES\n.TP\n.I " << Roff(UdevRulePath()) << "\n"
           "gives the user at the seat access to the headset's hidraw and USB nodes "
           "(quillon list \\-\\-all says which nodes could not be opened)\n"
        << ".SH SEE ALSO\n.BR udevadm (8)\n";
}

// The literal words of a synopsis (sub-commands, option names); placeholders are upper case.
std::set<std::string> SynopsisWords(const Command& command) {
    // The blank keeps the last synopsis word apart from the first completion word.
    std::string text = std::string(command.synopsis) + " " + command.completions;
    for (char& ch : text)
        if (ch == '[' || ch == ']' || ch == '|') ch = ' ';
    // The set sorts the words and drops repeats: `i2c` names `read` in both its synopsis and its
    // completions, yet it is offered once.
    std::set<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        bool literal = !word.empty();
        // One character outside this range rejects the whole word, so `FEATURE=VALUE` and
        // `BYTE...` go while `version=` stays.
        for (char ch : word) literal = literal && ((ch >= 'a' && ch <= 'z') || ch == '-' || ch == '=' || (ch >= '0' && ch <= '9'));
        // Words that start with a digit are values: `1|2|both` leaves only `both`.
        if (literal && !(word[0] >= '0' && word[0] <= '9')) words.insert(word);
    }
    return words;
}

// What a command's arguments name on disk, from its synopsis's placeholders: files (FILE, OUT,
// NAME.ext), folders (DIR) or neither.
const char* PathKind(const Command& command) {
    std::istringstream in(command.synopsis);
    bool file = false, folder = false;
    for (std::string word; in >> word;) {
        // Splitting at dots too lets `FILE.jsonl` yield the part `FILE`, which the exact
        // comparison below needs.
        for (char& ch : word)
            if (ch == '[' || ch == ']' || ch == '|' || ch == '.') ch = ' ';
        std::istringstream parts(word);
        for (std::string part; parts >> part;) {
            file = file || part == "FILE" || part == "OUT" || part == "BOOTLOADER" || part == "IMAGE";
            folder = folder || part == "DIR";
        }
    }
    // The letter becomes compgen's option in the script, `-f` or `-d`; files win if a synopsis
    // names both.
    return file ? "f" : folder ? "d" : "";
}

// The script first handles options that take a value, then finds the first word that is neither an
// option nor such a value. Without one it offers commands and global options, otherwise that
// command's words.
void BashCompletion(std::ostream& out) {
    std::string commands, options;
    // Blanks separate the names in the script's word list, so a name must not contain one.
    for (const Command& command : Commands()) commands += (commands.empty() ? "" : " ") + std::string(command.name);
    // Names are offered one per line (IFS), so a path with blanks stays one word; -o filenames
    // quotes what is put on the line.
    out << "# bash completion for quillon (written by quillon docs bash-completion)\n"
        << "_quillon() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} i command= paths=\n"
        << "    local IFS=$'\\n'\n"
        << "    case $prev in\n"
        << "        --sim-dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
        << "        --trace) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
        << "        --vid|--pid|--sim-wait) COMPREPLY=(); return ;;\n"
        << "    esac\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in\n"
        << "            --sim-dir|--sim-wait|--trace|--vid|--pid) ((i++)) ;;\n"
        << "            -*) ;;\n"
        << "            *) command=${COMP_WORDS[i]}; break ;;\n"
        << "        esac\n"
        << "    done\n"
        << "    if [[ -z $command ]]; then\n"
        << "        COMPREPLY=($(IFS=' '; compgen -W \"" << commands
        << " --sim --sim= --sim-dir --sim-wait --trace -v --verbose --json --vid --pid --help --version\" -- \"$cur\"))\n"
        << "        return\n"
        << "    fi\n"
        << "    local words=\n"
        << "    case $command in\n";
    for (const Command& command : Commands()) {
        std::string words;
        for (const std::string& w : SynopsisWords(command)) words += (words.empty() ? "" : " ") + w;
        const std::string kind = PathKind(command);
        // The name is written unquoted as a case pattern, so it must be free of shell pattern
        // characters. `patch` gives `patch) words="analyse verify write --help" paths=f ;;`.
        out << "        " << command.name << ") words=\"" << words << " --help\"" << (kind.empty() ? "" : " paths=" + kind)
            << " ;;\n";
    }
    // Paths are appended to the words, not put in their place; a command without an arm leaves
    // both empty and offers nothing.
    out << "    esac\n"
        << "    COMPREPLY=($(IFS=' '; compgen -W \"$words\" -- \"$cur\"))\n"
        << "    if [[ -n $paths ]]; then\n"
        << "        compopt -o filenames 2>/dev/null\n"
        << "        COMPREPLY+=($(compgen -$paths -- \"$cur\"))\n"
        << "    fi\n"
        << "}\n"
        << "complete -F _quillon quillon\n";
}

}  // namespace

const char* UdevRulePath() {
#ifdef QUILLON_UDEV_RULE_PATH
    // The macro must expand to a quoted string.
    return QUILLON_UDEV_RULE_PATH;
#else
    return "/usr/lib/udev/rules.d/70-quillon.rules";
#endif
}

int CommandDocs(Context& c) {
    const std::vector<std::string>& a = c.options.arguments;
    // The comma operator runs the void writer, then yields the exit status.
    if (a.size() == 1 && a[0] == "man") return ManPage(c.out), kExitOk;
    if (a.size() == 1 && a[0] == "bash-completion") return BashCompletion(c.out), kExitOk;
    // Missing, extra and unknown words all end here, before anything reaches standard output.
    return Usage(c, "docs takes: man | bash-completion");
}

}  // namespace quillon::cli
