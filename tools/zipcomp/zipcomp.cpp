// zipcomp: the zip component's operations from the shell: add, delete, rename, copy
// entries between archives, make and undo self-extractors, list.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "archives/zip/ZipComponent.h"
#include "platform/Text.h"
#include "platform/UiServices.h"

using namespace vellicor;

namespace {

// Questions and passwords on the terminal.
class TerminalUi : public IUiServices {
public:
    // When not empty, AskPassword hands this back at once without prompting; main sets it from -P
    // together with zip.Password, so one value both encrypts and answers every later question.
    std::string password;  // from -P: answers every password question
    // The caption is ignored and the text goes to stderr. Only a button set with the mbYesNo or
    // mbYesNoCancel bit asks anything, and the answer is mrYes only when the line starts with y or
    // Y. An empty line or end of input gives mrNo, and mrCancel is never returned.
    int MessageBox(const std::string&, const std::string& text, int buttons, TMsgKind) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        if (!(buttons & mbYesNo) && !(buttons & mbYesNoCancel)) return mrOk;
        std::fprintf(stderr, "[y/N] ");
        std::string answer;
        if (!std::getline(std::cin, answer)) return mrNo;
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y') ? mrYes : mrNo;
    }
    // Prompts on stderr and reads one line from stdin, with echo turned off while typing when
    // stdin is a terminal.
    int AskPassword(const PasswordRequest& request, std::string& out) override {
        if (!password.empty()) {
            out = password;
            return mrOk;
        }
        std::fprintf(stderr, "%s", request.prompt.c_str());
        termios old {};
        // tcgetattr fails when stdin is not a terminal, such as a pipe, and then the line is read
        // with the terminal settings left alone.
        bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
        if (tty) {
            termios quiet = old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        }
        bool ok = static_cast<bool>(std::getline(std::cin, out));
        // Puts the saved settings back whether or not the read succeeded, so echo is not left off
        // after a failed read.
        if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
        std::fprintf(stderr, "\n");
        // An empty line or end of input counts as cancelling, so an empty password is never
        // returned as mrOk.
        return ok && !out.empty() ? mrOk : mrCancel;
    }
    // A terminal has no cursor or message queue, so these do nothing.
    void SetWaitCursor(bool) override {}
    void ProcessMessages() override {}
};

// Returns 2, which main passes on as the exit status, to tell a bad command line apart from a
// failed operation, which exits with 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: zipcomp add [-0..-9] [-r] [-p] [-D] [-e] [-P pw] [-f|-u] [-m] [-H] [-k] [-o] [-R root] [-x pattern]... "
                 "ARCHIVE FILE...\n"
                 "       zipcomp delete ARCHIVE NAME...\n"
                 "       zipcomp rename [-t YYYYMMDDhhmmss] ARCHIVE OLD=NEW...\n"
                 "       zipcomp copy [--always|--never] [--delete] SOURCE DEST NAME...\n"
                 "       zipcomp sfx [--caption T] [--dir D] [--run CMD] [--message M] [--autorun] [--always|--never] "
                 "[--stub FILE] ARCHIVE.zip\n"
                 "       zipcomp unsfx PROGRAM.exe\n"
                 "       zipcomp list ARCHIVE\n");
    return 2;
}

// Packs YYYYMMDDhhmm[ss] into a DOS stamp, with the date in the high 16 bits (years since 1980,
// month, day) and the time in the low 16 bits (hour, minute, seconds halved). For example, 59
// seconds is stored as 29. A string shorter than 12 characters gives 0, and a missing seconds part
// gives 0 seconds. A non-numeric field makes std::stoi throw, which main's catch turns into exit
// status 1.
uint32_t DosStamp(const std::string& t) {
    if (t.size() < 12) return 0;
    auto num = [&](size_t at, size_t n) { return std::stoi(t.substr(at, n)); };
    int sec = t.size() >= 14 ? num(12, 2) : 0;
    uint16_t date = static_cast<uint16_t>(((num(0, 4) - 1980) << 9) | (num(4, 2) << 5) | num(6, 2));
    uint16_t time = static_cast<uint16_t>((num(8, 2) << 11) | (num(10, 2) << 5) | (sec / 2));
    return (uint32_t(date) << 16) | time;
}

}  // namespace

int main(int argc, char** argv) {
    TerminalUi ui;
    SetUiServices(&ui);
    // Needing a command and at least one argument makes args non-empty, which the args[0] reads
    // below rely on.
    if (argc < 3) return Usage();
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    TZipComponent zip;
    // Only messages with a non-zero code are printed.
    zip.OnMessage = [](TZipComponent*, int code, const std::string& m) {
        if (code != 0) std::fprintf(stderr, "%s\n", m.c_str());
    };
    // This is a shared cursor into args, moved both by each command's parsing and by value().
    size_t i = 0;
    // Consumes the next argument as an option's value and leaves i on it, so the loop's ++i steps
    // past it. With nothing left it throws, and the catch below reports the error and exits with
    // 1.
    auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) throw std::invalid_argument("missing value");
        return args[++i];
    };
    try {
        if (cmd == "add") {
            // Options end at the first argument that does not start with '-' or that is a bare
            // "-".
            for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
                const std::string& a = args[i];
                // A two-character option of one digit, -0 to -9, sets the compression level to
                // that digit.
                if (a.size() == 2 && a[1] >= '0' && a[1] <= '9') zip.AddCompLevel = a[1] - '0';
                else if (a == "-r") zip.AddOptions.Include(AddRecurseDirs);
                else if (a == "-p") zip.AddOptions.Include(AddDirNames);
                else if (a == "-D") zip.AddOptions.Include(AddSeparateDirs);
                else if (a == "-e") zip.AddOptions.Include(AddEncrypt);
                else if (a == "-P") ui.password = zip.Password = value();
                else if (a == "-f") zip.AddOptions.Include(AddFreshen);
                else if (a == "-u") zip.AddOptions.Include(AddUpdate);
                else if (a == "-m") zip.AddOptions.Include(AddMove);
                else if (a == "-H") zip.AddOptions.Include(AddHiddenFiles);
                else if (a == "-k") zip.AddOptions.Include(AddForceDOS);
                else if (a == "-o") zip.AddOptions.Include(AddZipTime);
                else if (a == "-R") zip.SetRootDir(value());
                else if (a == "-x") zip.FSpecArgsExcl().Add(value());
                else return Usage();
            }
            // An archive name and at least one file spec are needed.
            if (i + 2 > args.size()) return Usage();
            // The -x patterns are copied out before SetZipFileName and set again after it, so the
            // exclusion list that Add sees is exactly the patterns given.
            TStringList excl = zip.FSpecArgsExcl();
            zip.SetZipFileName(args[i++]);
            zip.SetFSpecArgsExcl(excl);
            for (; i < args.size(); ++i) zip.FSpecArgs().Add(args[i]);
            zip.HowToDelete = htdFinal;
            zip.Add();
            // Exits with 0 only when at least one file was added.
            std::printf("%d added\n", zip.SuccessCnt());
            return zip.SuccessCnt() > 0 ? 0 : 1;
        }
        if (cmd == "delete") {
            if (args.size() < 2) return Usage();
            zip.SetZipFileName(args[0]);
            for (i = 1; i < args.size(); ++i) zip.FSpecArgs().Add(args[i]);
            zip.Delete();
            std::printf("%d deleted\n", zip.SuccessCnt());
            return zip.SuccessCnt() > 0 ? 0 : 1;
        }
        if (cmd == "rename") {
            uint32_t when = 0;
            // When -t is used, the stamp follows it and the archive name starts at args[2].
            // Without -t, when stays 0.
            if (args[0] == "-t") {
                i = 1;
                when = DosStamp(args[1]);
                i = 2;
            }
            // An archive name and at least one OLD=NEW pair are needed.
            if (i + 2 > args.size()) return Usage();
            zip.SetZipFileName(args[i++]);
            std::vector<RenameItem> items;
            for (; i < args.size(); ++i) {
                // The split is at the first '=', so NEW may contain '=' but OLD cannot.
                size_t eq = args[i].find('=');
                if (eq == std::string::npos) return Usage();
                items.push_back({args[i].substr(0, eq), args[i].substr(eq + 1), 0});
            }
            zip.HowToDelete = htdFinal;
            int r = zip.Rename(items, when);
            if (r != 0) std::fprintf(stderr, "rename failed: %d\n", r);
            return r == 0 ? 0 : 1;
        }
        if (cmd == "copy") {
            // Confirming is the default; --always and --never override it, and the last one given
            // wins.
            OvrOpts mode = OvrConfirm;
            bool del = false;
            for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
                if (args[i] == "--always") mode = OvrAlways;
                else if (args[i] == "--never") mode = OvrNever;
                else if (args[i] == "--delete") del = true;
                else return Usage();
            }
            // The source archive, the destination archive and at least one name are needed.
            if (i + 3 > args.size()) return Usage();
            TZipComponent dest;
            // The destination prints its messages the same way as the source.
            dest.OnMessage = zip.OnMessage;
            zip.SetZipFileName(args[i++]);
            dest.SetZipFileName(args[i++]);
            dest.HowToDelete = htdFinal;
            zip.HowToDelete = htdFinal;
            for (; i < args.size(); ++i) zip.FSpecArgs().Add(args[i]);
            int r = zip.CopyZippedFiles(&dest, del, mode);
            if (r != 0) std::fprintf(stderr, "copy failed: %d\n", r);
            // Lists whatever names are left in the source's FSpecArgs after CopyZippedFiles
            // returns.
            for (int k = 0; k < zip.FSpecArgs().Count(); ++k) std::printf("kept: %s\n", zip.FSpecArgs()[k].c_str());
            return r == 0 ? 0 : 1;
        }
        if (cmd == "sfx") {
            for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
                const std::string& a = args[i];
                if (a == "--caption") zip.SFXCaption = value();
                else if (a == "--dir") zip.SFXDefaultDir = value();
                else if (a == "--run") zip.SFXCommandLine = value();
                else if (a == "--message") zip.SFXMessage = value();
                else if (a == "--autorun") zip.SFXOptions.Include(SFXAutoRun);
                else if (a == "--always") zip.SFXOverWriteMode = OvrAlways;
                else if (a == "--never") zip.SFXOverWriteMode = OvrNever;
                else if (a == "--stub") zip.SFXPath = value();
                else return Usage();
            }
            // Exactly one argument must follow the options: the archive.
            if (i + 1 != args.size()) return Usage();
            // The component takes only a .zip (it writes the .exe beside it) and would just say
            // "not a zip file" of a .cbz.
            if (UpperCase(ExtractFileExt(args[i])) != ".ZIP") {
                std::fprintf(stderr,
                             "zipcomp sfx: %s: a self-extractor is made from a zip archive named NAME.zip (NAME.exe is "
                             "written beside it); copy or rename this one to a .zip name first\n",
                             args[i].c_str());
                return 1;
            }
            zip.SetZipFileName(args[i]);
            zip.HowToDelete = htdFinal;
            int r = zip.ConvertSFX();
            if (r != 0) std::fprintf(stderr, "conversion failed: %d\n", r);
            else std::printf("%s\n", zip.ZipFileName().c_str());
            return r == 0 ? 0 : 1;
        }
        if (cmd == "unsfx") {
            // Arguments after the program name are ignored.
            zip.SetZipFileName(args[0]);
            zip.HowToDelete = htdFinal;
            int r = zip.ConvertZIP();
            if (r != 0) std::fprintf(stderr, "conversion failed: %d\n", r);
            else std::printf("%s\ncaption: %s\ndirectory: %s\ncommand: %s\nmessage: %s\n", zip.ZipFileName().c_str(),
                             zip.SFXCaption.c_str(), zip.SFXDefaultDir.c_str(), zip.SFXCommandLine.c_str(), zip.SFXMessage.c_str());
            return r == 0 ? 0 : 1;
        }
        if (cmd == "list") {
            zip.SetZipFileName(args[0]);
            for (const auto& e : zip.ZipContents())
                std::printf("%10u %10u  %s\n", e->UncomprSize, e->ComprSize, e->FileName.c_str());
            // The exit status depends on whether the component still has a file name after the
            // listing, not on how many entries were printed.
            return zip.ZipFileName().empty() ? 1 : 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zipcomp: %s\n", e.what());
        return 1;
    }
    // An unknown command gets the usage text and exit status 2.
    return Usage();
}
