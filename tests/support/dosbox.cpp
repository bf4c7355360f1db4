// Runs XLAT.COM under DOSBox on FAT images made for each test.
#include "dosbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"

namespace fs = std::filesystem;

namespace xlat::test {
namespace {

// The geometry DOSBox 0.74 takes for a hard-disk image; the one partition
// starts at the second track, as DOS's own tools put it.
constexpr unsigned heads = 16;
constexpr unsigned sectors_per_track = 63;
constexpr unsigned sector_size = 512;
// Sector 63, counted from 0. The partition entry and mkfs.fat take it in sectors, while
// image_arg() turns it into bytes for the mtools, so the three stay in step only through this
// constant.
constexpr std::uint64_t partition_start = sectors_per_track;
// 20 * 16 * 63 gives 20160 sectors, or 10321920 bytes. The same count goes into the image's size,
// the partition table and DOSBox's imgmount line.
constexpr unsigned image_cylinders = 20;  // about 10 MB

// How spawn() sets up the child. Standard output and standard error both end up in out, which is
// truncated first; standard input is /dev/null.
struct child_options {
    fs::path out = "/dev/null";
    std::vector<std::string> environment;  // empty: this process's own
    bool unprivileged = false;
    int seconds = 0;  // 0: no time limit
};

// Runs argv without a shell; the exit status, or -1 when it was stopped or
// ended by a signal.
int spawn(const std::vector<std::string>& argv, const child_options& options)
{
    // The pointers borrow the strings in argv and options, which outlive the exec. The const_cast
    // is there because exec takes char* const[]; nothing writes through them.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : options.environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A program that asks a question reads end of file at once instead of waiting for an
        // answer.
        const int in_fd = ::open("/dev/null", O_RDONLY);
        // Opened before the privileges are dropped, so the file can be created even where only
        // root may write.
        const int out_fd = ::open(options.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)
            _exit(127);
        // Groups go first and the user last: once setuid has given up root, the process may no
        // longer change its groups. Without root there is nothing to drop and the child keeps the
        // current user.
        if (options.unprivileged && geteuid() == 0
            && (setgroups(0, nullptr) != 0 || setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0))
            _exit(127);
        // With no environment given the child inherits this process's, which is how the mtools see
        // the MTOOLS_ variables set by the dos_session constructor. Otherwise the given entries
        // are all it gets.
        if (options.environment.empty())
            execv(args[0], args.data());
        else
            execve(args[0], args.data(), env.data());
        // Reached only when exec failed. Like a failed set-up step above, it shows up in the
        // parent as exit status 127.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    int wstatus = 0;
    if (options.seconds == 0) {
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    // Under a time limit the child is polled: waitpid with WNOHANG returns 0 while it still runs,
    // and the loop then sleeps 5 ms before it asks again.
    while (options.seconds != 0) {
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) {
            // The killed child still has to be waited for, or it would stay behind as a zombie.
            kill(pid, SIGKILL);
            while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

void write_text(const fs::path& path, const std::string& text)
{
    write_file(path, bytes(text.begin(), text.end()));
}

// A master boot record with one FAT16 partition over the rest of the disk.
bytes master_boot_record(std::uint64_t total_sectors)
{
    // Zero-filled, so the boot code area and the other three partition entries stay empty.
    bytes mbr(sector_size, 0);
    // Packs a sector number into the table's three bytes: the head, then the sector counted from 1
    // with cylinder bits 8 and 9 above it, then the cylinder's low byte. Sector 63 is cylinder 0,
    // head 1, sector 1, so 01 01 00. The last sector, 20159, is cylinder 19, head 15, sector 63,
    // so 0F 3F 13.
    const auto chs = [](std::uint64_t lba, std::uint8_t* at) {
        const auto cylinder = static_cast<unsigned>(lba / (heads * sectors_per_track));
        at[0] = static_cast<std::uint8_t>(lba / sectors_per_track % heads);
        at[1] = static_cast<std::uint8_t>(((cylinder >> 2) & 0xC0) | (lba % sectors_per_track + 1));
        at[2] = static_cast<std::uint8_t>(cylinder);
    };
    // The table's 32-bit fields are little-endian, whatever the host's byte order.
    const auto put32 = [](std::uint64_t value, std::uint8_t* at) {
        for (int i = 0; i < 4; ++i)
            at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // The partition table begins at byte 446 and its entries are 16 bytes each; this is the first.
    std::uint8_t* entry = mbr.data() + 446;
    // Marks the partition active.
    entry[0] = 0x80;
    chs(partition_start, entry + 1);
    // The partition type for FAT16.
    entry[4] = 0x06;
    chs(total_sectors - 1, entry + 5);
    // The start and the length in sectors: 63 and 20160 - 63 = 20097.
    put32(partition_start, entry + 8);
    put32(total_sectors - partition_start, entry + 12);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    return mbr;
}

// Needed before every launch, because the batch, the configuration and the image are written by
// this process and DOSBox must then open them as the other user. When not root, spawn() does not
// switch users either, so the owner already fits.
void give_to_unprivileged_user(const fs::path& root)
{
    if (!running_as_root())
        return;
    const auto give = [](const fs::path& path) {
        // lchown changes a symbolic link itself, not the file it points to.
        if (::lchown(path.c_str(), unprivileged_id, unprivileged_id) != 0)
            throw std::runtime_error("cannot hand over " + path.string());
    };
    give(root);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        give(entry.path());
}

// True as soon as one setting needs the host program. press and press_counting alone do not count,
// since they only qualify press_at_open.
bool hosted(const dos_run& run)
{
    return run.hosted || !run.keys.empty() || run.press_at_open != 0 || run.capture_errors;
}

// XLATHOST.COM with the run's settings written in after its signature:
// the program, standard error's file, the keys, and the key pressed.
bytes host_program(const dos_run& run, const std::string& program, const std::string& errors)
{
    bytes image = read_file(dos_tools_configured().host_com);
    const std::string signature = "XLATHOST";
    const auto found = std::search(image.begin(), image.end(), signature.begin(), signature.end());
    if (found == image.end())
        throw std::runtime_error("XLATHOST.COM has no settings");
    // The settings follow the signature at fixed offsets: program at 0, errors at 64, the key
    // count at 128, room for 15 keys from 130, then three words at 160, 162 and 164. This layout
    // must match the one XLATHOST.COM is assembled with.
    std::size_t at = static_cast<std::size_t>(found - image.begin()) + signature.size();
    constexpr std::size_t path_field = 64, most_keys = 15;
    // A path may have 63 characters at most, so at least the last byte of its field keeps what the
    // file had there.
    if (program.size() >= path_field || errors.size() >= path_field || run.keys.size() > most_keys)
        throw std::invalid_argument("XLATHOST.COM cannot carry these settings");
    // Low byte first, as the 8086 reads a word. at() throws if the image ends before the settings
    // do.
    const auto put_word = [&image](std::size_t offset, std::size_t value) {
        image.at(offset) = static_cast<std::uint8_t>(value);
        image.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
    };
    std::copy(program.begin(), program.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    at += path_field;
    std::copy(errors.begin(), errors.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    at += path_field;
    put_word(at, run.keys.size());
    at += 2;
    for (std::size_t i = 0; i < run.keys.size(); ++i)
        put_word(at + 2 * i, run.keys[i]);
    // Skips the whole key area, however few keys were written, so that the words after it keep
    // their offsets.
    at += 2 * most_keys;
    put_word(at, run.press_at_open);
    put_word(at + 2, run.press == dos_run::key_press::ctrl_break   ? 2
                     : run.press == dos_run::key_press::keys_again ? 3
                                                                   : 1);
    put_word(at + 4, run.press_counting);
    return image;
}

}  // namespace

const dos_tools& dos_tools_configured()
{
    // Built on the first call and kept, so a later change to the environment has no effect. A
    // variable that is set but empty counts as unset.
    static const dos_tools tools = [] {
        const auto from = [](const char* variable, const char* fallback) -> fs::path {
            const char* value = std::getenv(variable);
            return value != nullptr && *value != '\0' ? value : fallback;
        };
        // The values are positional and must follow the order of dos_tools' members.
        return dos_tools{from("XLAT_DOS_COM", XLAT_DOS_COM), from("XLAT_DOS_FI_COM", XLAT_DOS_FI_COM),
                         from("XLAT_DOSBOX", XLAT_DOSBOX), XLAT_MKFS_FAT, XLAT_MCOPY, XLAT_MMD, XLAT_MATTRIB,
                         XLAT_MDIR, XLAT_DOS_HOST_COM};
    }();
    return tools;
}

// The high byte is the scan code and the low byte the character. Enter is '\r' here; '\n' gets no
// special treatment.
std::uint16_t typed_key(char c)
{
    if (c == '\r')
        return enter_key;
    if (c == '\b')
        return backspace_key;
    if (c == '\x03')
        return ctrl_c_key;
    // Going through uint8_t stops sign extension: a char of 0xE9 becomes 0x00E9, not 0xFFE9.
    return static_cast<std::uint8_t>(c);  // no scan code: DOS reads the character alone
}

std::vector<std::uint16_t> typed_keys(const std::string& text)
{
    std::vector<std::uint16_t> keys;
    for (const char c : text)
        keys.push_back(typed_key(c));
    return keys;
}

std::string numbered(const std::string& stem, std::size_t index)
{
    std::string name = stem;
    name += std::to_string(index);
    return name;
}

// On false, written holds just the part before the refused character. An empty word is accepted
// and stays empty.
bool batch_word(const std::string& word, std::string& written)
{
    written.clear();
    for (const char c : word) {
        // As a signed char, bytes from 0x80 up would be negative and fail the control-byte test
        // below.
        const auto byte = static_cast<unsigned char>(c);
        // The shell drops control bytes from a batch line, splits at blanks
        // and takes these three for redirection.
        if (byte < 0x20 || c == ' ' || c == '<' || c == '>' || c == '|')
            return false;
        written += c;
        // In a batch file a single percent sign starts a parameter or a variable, so "50%" is
        // written as "50%%".
        if (c == '%')
            written += c;
    }
    return true;
}

dos_session::dos_session(unsigned sectors_per_cluster) : root_(space_.root()), cylinders_(image_cylinders)
{
    // Plain 8.3 entries only, and no complaints about the image's geometry.
    setenv("MTOOLS_NO_VFAT", "1", 1);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // These become drives D:, E: and F:, DOSBox's home, and D:\R for what the runs leave behind.
    for (const char* folder : {"d", "d/R", "e", "f", "home"})
        fs::create_directories(root_ / folder);
    const dos_tools& tools = dos_tools_configured();
    fs::copy_file(tools.xlat_com, root_ / "d" / "XLAT.COM");
    fs::copy_file(tools.xlatfi_com, root_ / "d" / "XLATFI.COM");

    image_ = root_ / "disk.img";
    const std::uint64_t total_sectors = std::uint64_t{cylinders_} * heads * sectors_per_track;
    {
        // The block closes the stream, so the boot record is in the file before it is resized and
        // formatted.
        std::ofstream out(image_, std::ios::binary | std::ios::trunc);
        const bytes mbr = master_boot_record(total_sectors);
        out.write(reinterpret_cast<const char*>(mbr.data()), static_cast<std::streamsize>(mbr.size()));
    }
    // Grows the file from one sector to the full disk; the added part reads as zeros.
    fs::resize_file(image_, total_sectors * sector_size);
    // mkfs.fat takes the offset in sectors but the size in units of 1024 bytes: 20097 sectors make
    // 10048, the odd last sector being left out. The hidden-sector count given with -h equals the
    // start in the partition table.
    tool(tools.mkfs_fat, {"--offset", std::to_string(partition_start), "-h", std::to_string(partition_start),
                          "-g", std::to_string(heads) + "/" + std::to_string(sectors_per_track), "-s",
                          std::to_string(sectors_per_cluster), "-n", "XLAT", image_.string(),
                          std::to_string((total_sectors - partition_start) * sector_size / 1024)});
}

// The mtools' form for a file system inside an image, with the offset in bytes: 63 * 512 gives
// "disk.img@@32256".
std::string dos_session::image_arg() const
{
    return image_.string() + "@@" + std::to_string(partition_start * sector_size);
}

void dos_session::tool(const fs::path& program, const std::vector<std::string>& args) const
{
    tool_output(program, args);
}

// Each call overwrites tool.out, so the text returned is this call's alone, standard error
// included. A non-zero status throws with the command and that text.
std::string dos_session::tool_output(const fs::path& program, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_options options;
    options.out = root_ / "tool.out";
    const int status = spawn(argv, options);
    std::string out = slurp(options.out);
    if (status != 0) {
        std::string command;
        for (const auto& arg : argv)
            command += arg + " ";
        throw std::runtime_error(command + "failed: " + out);
    }
    return out;
}

void dos_session::make_directory(const std::string& path)
{
    std::string so_far;
    std::istringstream parts(path);
    std::string part;
    // Creates the parents first: "A/B/C" makes "A", then "A/B", then "A/B/C".
    while (std::getline(parts, part, '/')) {
        so_far += (so_far.empty() ? "" : "/") + part;
        // Folders made earlier in the session are skipped, so mmd is not asked for one twice. The
        // comparison is case-sensitive, so callers should spell a folder the same way each time.
        if (std::find(directories_.begin(), directories_.end(), so_far) != directories_.end())
            continue;
        tool(dos_tools_configured().mmd, {"-i", image_arg(), "::/" + so_far});
        directories_.push_back(so_far);
    }
}

void dos_session::put(const std::string& path, const bytes& content, const std::string& attributes)
{
    // "T1/SUB/A.TXT" first makes "T1/SUB"; a name without a slash goes into the root.
    if (const auto slash = path.rfind('/'); slash != std::string::npos)
        make_directory(path.substr(0, slash));
    const fs::path staged = root_ / "staged";
    write_file(staged, content);
    // With -o mcopy replaces a file of that name without asking, which matters because its
    // standard input is empty.
    tool(dos_tools_configured().mcopy, {"-o", "-i", image_arg(), staged.string(), "::/" + path});
    if (!attributes.empty()) {
        std::vector<std::string> args{"-i", image_arg()};
        // mattrib wants each flag as its own argument, so "+s +h" is split at the blank.
        std::istringstream flags(attributes);
        for (std::string flag; flags >> flag;)
            args.push_back(flag);
        args.push_back("::/" + path);
        tool(dos_tools_configured().mattrib, args);
    }
}

std::size_t dos_session::add(const dos_run& run)
{
    // The run is copied, so the caller may change and reuse its own. Indices start at 0 and begin
    // again after a successful launch.
    runs_.push_back(run);
    return runs_.size() - 1;
}

// The command line of the index'th run: its program (or the host program
// that types its keys and captures its standard error), its words and its
// standard input.
std::string dos_session::run_command(std::size_t index) const
{
    const dos_run& run = runs_[index];
    const std::string n = std::to_string(index);
    // A program named by the run wins over fault and fault_build.
    std::string command = !run.program.empty()                      ? run.program
                          : run.fault_build || !run.fault.empty() ? "D:\\XLATFI.COM"
                                                                  : "D:\\XLAT.COM";
    // The chosen program's path moves into a host program made for this run, H3.COM for run 3, and
    // the batch line starts that instead. The words and the redirection below are added to the
    // line either way.
    if (hosted(run)) {
        const std::string host = numbered("H", index) + ".COM";
        write_file(root_ / "d" / "R" / host, host_program(run, command, run.capture_errors ? "D:\\R\\E" + n : ""));
        command = "D:\\R\\" + host;
    }
    for (const auto& arg : run.args) {
        std::string word;
        if (!batch_word(arg, word))
            throw std::invalid_argument("a batch line cannot carry the word " + arg);
        command += " " + word;
    }
    // An input that is present but empty still redirects from an empty file; only an absent one
    // leaves the console.
    if (run.input) {
        write_text(root_ / "d" / "R" / numbered("I", index), *run.input);
        command += " < D:\\R\\I" + n;
    }
    return command;
}

// RUN.BAT: every run in order, each from its folder, its output to
// D:\R\On and its ERRORLEVEL to D:\R\STATUS. Returns the runs' commands.
std::vector<std::string> dos_session::write_batch() const
{
    std::string batch = "@ECHO OFF\r\n";
    const auto line = [&batch](const std::string& text) { batch += text + "\r\n"; };
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        const dos_run& run = runs_[i];
        const std::string n = std::to_string(i);
        // Indices repeat from launch to launch and E files appear only for runs that capture
        // errors, so an old one would be taken for this run's.
        fs::remove(root_ / "d" / "R" / numbered("E", i));
        // The previous run may have left another drive or folder current, and the set-up lines
        // count on C:'s root.
        line("C:");
        line("CD \\");
        for (const auto& text : run.setup)
            line(text);
        line(run.drive);
        line("CD \\" + run.directory);
        const std::string command = run_command(i);
        // The fault reaches the program through this environment variable, which is cleared after
        // the run so that the next one does not inherit it.
        if (!run.fault.empty())
            line("SET XLATFI=" + run.fault);
        commands.push_back(command);
        line(command + " > D:\\R\\O" + n);
        // IF ERRORLEVEL 2 holds for 2 and above, so the higher value is tested first; a program
        // that ends with 5 is recorded as 2. The labels carry the run's number because all runs
        // share one batch file: E3_1, E3_2 and N3 for run 3.
        line("IF ERRORLEVEL 2 GOTO E" + n + "_2");
        line("IF ERRORLEVEL 1 GOTO E" + n + "_1");
        // Appends the index and the level, "3 0" for a run 3 that succeeded; read_results() reads
        // these pairs back.
        line("ECHO " + n + " 0 >> D:\\R\\STATUS");
        line("GOTO N" + n);
        line(":E" + n + "_1");
        line("ECHO " + n + " 1 >> D:\\R\\STATUS");
        line("GOTO N" + n);
        line(":E" + n + "_2");
        line("ECHO " + n + " 2 >> D:\\R\\STATUS");
        line(":N" + n);
        if (!run.fault.empty())
            line("SET XLATFI=");
    }
    write_text(root_ / "d" / "RUN.BAT", batch);
    return commands;
}

// dosbox.conf: a quiet machine with the drives mounted, calling RUN.BAT.
void dos_session::write_configuration() const
{
    // The imgmount geometry must be the one the image was built with. RUN.BAT is started with call
    // so that control comes back to the exit line, which ends DOSBox; a run that hangs never gets
    // there and meets the time limit.
    std::ostringstream conf;
    conf << "[sdl]\nfullscreen=false\noutput=surface\n"
         << "[dosbox]\nmachine=svga_s3\nmemsize=16\n"
         << "[cpu]\ncore=dynamic\ncputype=auto\ncycles=max\n"
         << "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
         << "[sblaster]\nsbtype=none\n[gus]\ngus=false\n[midi]\nmpu401=none\n"
         << "[dos]\nems=false\numb=false\nkeyboardlayout=none\n"
         << "[serial]\nserial1=disabled\nserial2=disabled\n[ipx]\nipx=false\n"
         << "[autoexec]\n"
         << "mount d " << (root_ / "d").string() << "\n"
         << "mount e " << (root_ / "e").string() << "\n"
         << "mount f " << (root_ / "f").string() << "\n"
         << "imgmount c " << image_.string() << " -size " << sector_size << "," << sectors_per_track << ","
         << heads << "," << cylinders_ << " -t hdd -fs fat\n"
         << "c:\ncall d:\\RUN.BAT\nexit\n";
    write_text(root_ / "dosbox.conf", conf.str());
}

// DOSBox's exit status, -1 when it did not end within seconds. It runs as
// an ordinary user, so that E:'s read-only file stays so.
int dos_session::run_dosbox(int seconds) const
{
    give_to_unprivileged_user(root_);
    child_options options;
    options.out = root_ / "dosbox.log";
    options.unprivileged = true;
    options.seconds = seconds;
    // The dummy SDL drivers let DOSBox run without a display or a sound device, and HOME keeps its
    // own files inside the workspace.
    options.environment = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + (root_ / "home").string(),
                           "PATH=/usr/bin:/bin"};
    return spawn({dos_tools_configured().dosbox.string(), "-conf", (root_ / "dosbox.conf").string(), "-noconsole"},
                 options);
}

// Each run's ERRORLEVEL (-1 where none was written), output and errors.
std::vector<dos_result> dos_session::read_results() const
{
    std::vector<dos_result> results(runs_.size());
    std::istringstream status(slurp(root_ / "d" / "R" / "STATUS"));
    // Takes pairs until the file ends or a number cannot be read. A run without a pair keeps the
    // default status of -1.
    for (std::size_t index = 0, level = 0; status >> index >> level;) {
        if (index < results.size())
            results[index].status = static_cast<int>(level);
    }
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        results[i].out = slurp(root_ / "d" / "R" / numbered("O", i));
        results[i].err = slurp(root_ / "d" / "R" / numbered("E", i));
    }
    return results;
}

std::vector<dos_result> dos_session::launch(int seconds)
{
    const std::vector<std::string> commands = write_batch();
    write_configuration();
    const int exit_status = run_dosbox(seconds);
    std::vector<dos_result> results = read_results();
    if (exit_status != 0) {
        // The runs go in order, so the first one without a level is the one that was under way
        // when DOSBox stopped.
        const auto unfinished = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.status < 0; });
        std::string what = exit_status < 0 ? "DOSBox did not end within " + std::to_string(seconds) + " seconds"
                                            : "DOSBox failed with status " + std::to_string(exit_status);
        if (unfinished != results.end())
            what += "; the run that never ended: " + commands[static_cast<std::size_t>(unfinished - results.begin())];
        throw std::runtime_error(what + "\n" + slurp(root_ / "dosbox.log"));
    }
    // Reached only after a clean exit of DOSBox. The batch appends to STATUS, so without the
    // removal the next launch would also read these levels under its own indices.
    runs_.clear();
    fs::remove(root_ / "d" / "R" / "STATUS");
    return results;
}

std::map<std::string, bytes> dos_session::image_files() const
{
    std::map<std::string, bytes> files;
    // Lists every folder below the root, hidden files included, as bare paths. The listing is held
    // in memory, so image_file() may overwrite tool.out inside the loop.
    std::istringstream listing(tool_output(dos_tools_configured().mdir, {"-/", "-a", "-b", "-i", image_arg(), "::/"}));
    for (std::string line; std::getline(listing, line);) {
        // Directories end in a slash. The prefix test comes first and also keeps back() away from
        // an empty line.
        if (line.rfind("::/", 0) != 0 || line.back() == '/')
            continue;
        // Drops the "::/", so "::/T1/A.TXT" gets the key "T1/A.TXT", the form that put() takes.
        const std::string path = line.substr(3);
        files[path] = image_file(path);
    }
    return files;
}

bytes dos_session::image_file(const std::string& path) const
{
    const fs::path copy = root_ / "read-back";
    // One host file serves every read; removing it first means that what is read below comes from
    // this copy.
    fs::remove(copy);
    tool(dos_tools_configured().mcopy, {"-n", "-i", image_arg(), "::/" + path, copy.string()});
    return read_file(copy);
}

}  // namespace xlat::test
