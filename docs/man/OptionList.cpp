// Build-time only: writes one program's listed options, from the table --help is made of, for
// its man page or its bash completion. Never installed.
//   option_list man brixeld         the OPTIONS section's entries, in roff
//   option_list completion brixeld  shell assignments: the options, those taking a value, the rates
#include <cstdio>
#include <string>

#include "app/CommandLineOptions.h"
#include "serial/ComTypes.h"

namespace {

// Text as roff prints it: hyphens as minus signs (so that a pasted option or path works),
// backslashes kept, and one sentence a line, since roff spaces sentences at line ends only.
std::string Roff(const std::string& text)
{
    std::string out;
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        lineStart = false;
        if (c == '-')
            out += "\\-";
        else if (c == '\\')
            out += "\\e";
        else if (c == ' ' && i > 0 && text[i - 1] == '.' && i + 1 < text.size() && text[i + 1] >= 'A' &&
                 text[i + 1] <= 'Z') {
            out += '\n';
            lineStart = true;
        } else
            out += c;
    }
    return out;
}

void WriteMan(Program program)
{
    for (const CommandLineOption& option : CommandLineOptions()) {
        if (!option.listed || !option.TakenBy(program))
            continue;
        std::string head;
        if (option.letter)
            head = "\\fB\\-" + std::string(option.letter) + "\\fR, ";
        head += "\\fB\\-\\-" + Roff(option.name) + "\\fR";
        if (option.value)
            head += " \\fI" + Roff(option.value) + "\\fR";
        std::printf(".TP\n%s\n%s\n", head.c_str(), Roff(option.help).c_str());
    }
}

void WriteCompletion(Program program)
{
    std::string all;
    std::string valued;
    for (const CommandLineOption& option : CommandLineOptions()) {
        if (!option.listed || !option.TakenBy(program))
            continue;
        const std::string name = std::string(" --") + option.name;
        all += name;
        if (option.value)
            valued += name;
    }
    std::string rates;
    for (int rate = br110; rate <= br256000; ++rate)
        rates += std::string(" ") + (BaudRateNames[rate] + 2);
    std::printf("    local options='%s'\n    local valued='%s'\n    local rates='%s'\n", all.substr(1).c_str(), valued.substr(1).c_str(),
                rates.substr(1).c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string what = argc == 3 ? argv[1] : "";
    const std::string name = argc == 3 ? argv[2] : "";
    if ((what != "man" && what != "completion") || (name != "brixel" && name != "brixeld")) {
        std::fprintf(stderr, "usage: option_list man|completion brixel|brixeld\n");
        return 2;
    }
    const Program program = name == "brixeld" ? Program::Service : Program::Window;
    if (what == "man")
        WriteMan(program);
    else
        WriteCompletion(program);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
