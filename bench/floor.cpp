// The floor a flushing in-place rewrite cannot go under: for each file named
// (or each file of a folder named, which no command line could hold), open,
// read, write back where read (each byte inverted, a stand-in for the
// keystream), flush, close; 1 MiB at a time, nothing else.
#include <cstdio>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

unsigned char buffer[1 << 20];

bool rewrite(const char* path)
{
    const int fd = open(path, O_RDWR);
    if (fd < 0)
        return false;
    bool ok = true;
    for (off_t at = 0;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        for (ssize_t i = 0; i < got; ++i)
            buffer[i] = static_cast<unsigned char>(~buffer[i]);
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = pwrite(fd, buffer + done, static_cast<size_t>(got - done), at + done);
            if (put <= 0)
                return close(fd), false;
            done += put;
        }
        at += got;
    }
    ok = fdatasync(fd) == 0 && ok;
    return close(fd) == 0 && ok;
}

}  // namespace

bool rewrite_folder(const char* path)
{
    DIR* folder = opendir(path);
    if (folder == nullptr)
        return false;
    bool ok = true;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.')
            ok = rewrite((std::string(path) + "/" + entry->d_name).c_str()) && ok;
    }
    return closedir(folder) == 0 && ok;
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        const bool folder = stat(argv[i], &st) == 0 && S_ISDIR(st.st_mode);
        if (!(folder ? rewrite_folder(argv[i]) : rewrite(argv[i]))) {
            std::perror(argv[i]);
            return 1;
        }
    }
    return 0;
}
