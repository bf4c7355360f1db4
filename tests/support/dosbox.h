// Runs XLAT.COM under DOSBox: a FAT hard-disk image made with the mtools,
// many runs batched into one DOSBox launch, then every file read back.
//
// Drives in the launch: C: the image, D: the session's host folder (the
// programs, the batch and the results), E: a host folder for files that
// DOSBox itself cannot write, F: a host folder of decoys that a run must not
// touch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workspace.h"

namespace xlat::test {

// Where the programs and tools are: the build's configuration, unless
// XLAT_DOS_COM, XLAT_DOS_FI_COM or XLAT_DOSBOX in the environment names another.
struct dos_tools {
    std::filesystem::path xlat_com, xlatfi_com, dosbox, mkfs_fat, mcopy, mmd, mattrib, mdir, host_com;
};
const dos_tools& dos_tools_configured();

struct dos_run {
    std::string drive = "C:";   // the current drive for the run
    std::string directory{};    // its current directory there, "T1\\SUB" say; empty: the root
    std::vector<std::string> setup{};  // batch lines run first, on C: in its root
    std::vector<std::string> args{};  // the command tail, one word each, written as DOS gets them
    std::string fault{};        // XLATFI's fault, for XLATFI.COM
    bool fault_build = false;   // XLATFI.COM instead of XLAT.COM, even without a fault
    std::string program{};      // the program as the batch line names it, "C:\\BIN\\XLAT.COM" say;
                                // empty: D:'s XLAT.COM or XLATFI.COM
    std::optional<std::string> input{};  // standard input's bytes, redirected from a file on D:;
                                         // none: the console
    // Through XLATHOST.COM (tests/support/dosbox_host.S), which starts the
    // program by EXEC and says when the program left INT 1Bh changed:
    std::vector<std::uint16_t> keys{};  // typed ahead into the BIOS buffer: scan code << 8 | character
    std::size_t press_at_open = 0;      // a key pressed while the program opens its Nth file; 0: none
    // keys_again: the keys above, typed once more.
    enum class key_press { ctrl_c, ctrl_break, keys_again } press = key_press::ctrl_c;
    std::uint8_t press_counting = 0x3D;  // the INT 21h function counted: 3Dh, an open; 0Bh, a look
                                         // at the keyboard (the prompt's)
    bool capture_errors = false;        // standard error (handle 2) into dos_result::err
    bool hosted = false;                // through XLATHOST.COM even without any of those
};

// The BIOS words of keys typed: a character, Enter, Backspace, Ctrl-C.
std::uint16_t typed_key(char c);
std::vector<std::uint16_t> typed_keys(const std::string& text);
inline constexpr std::uint16_t enter_key = 0x1C0D;
inline constexpr std::uint16_t backspace_key = 0x0E08;
inline constexpr std::uint16_t ctrl_c_key = 0x2E03;

struct dos_result {
    int status = -1;  // ERRORLEVEL: 0, 1, or 2 for 2 and above
    std::string out;  // what it wrote to standard output, byte for byte
    std::string err;  // what it wrote to standard error, with capture_errors
};

// stem and a decimal number: a name for the index'th folder or result.
std::string numbered(const std::string& stem, std::size_t index);

// Writes a batch word so that the DOS shell hands it on unchanged; false for
// what no batch line can carry (blanks, control bytes, redirections).
bool batch_word(const std::string& word, std::string& written);

class dos_session {
public:
    // sectors_per_cluster of 512 bytes on the image's FAT.
    explicit dos_session(unsigned sectors_per_cluster = 4);

    // A file on the image (path like "T1/A.TXT", parents made as needed),
    // attributes for mattrib ("+h", "+s +h"). Files go onto the image in
    // the order they are put.
    void put(const std::string& path, const bytes& content, const std::string& attributes = "");
    void make_directory(const std::string& path);
    // The host folders behind D: (the programs), E: and F:.
    std::filesystem::path program_folder() const { return root_ / "d"; }
    std::filesystem::path read_only_folder() const { return root_ / "e"; }
    std::filesystem::path decoy_folder() const { return root_ / "f"; }

    // Queues a run; its index in launch()'s results.
    std::size_t add(const dos_run& run);
    // One DOSBox launch of every queued run, in order. A launch that does not
    // end within the time limit is stopped and throws, naming the run that
    // never ended.
    std::vector<dos_result> launch(int seconds = 60);

    // Every file on the image, path to content (directories left out).
    std::map<std::string, bytes> image_files() const;
    bytes image_file(const std::string& path) const;

private:
    // launch's steps.
    std::string run_command(std::size_t index) const;
    std::vector<std::string> write_batch() const;
    void write_configuration() const;
    int run_dosbox(int seconds) const;
    std::vector<dos_result> read_results() const;

    std::string image_arg() const;
    void tool(const std::filesystem::path& program, const std::vector<std::string>& args) const;
    std::string tool_output(const std::filesystem::path& program, const std::vector<std::string>& args) const;

    workspace space_;
    std::filesystem::path root_;
    std::filesystem::path image_;
    unsigned cylinders_;
    std::vector<std::string> directories_;
    std::vector<dos_run> runs_;
};

}  // namespace xlat::test
