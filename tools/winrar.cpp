// Stands in for WinRAR where it does not exist: takes WinRAR's
// "-y e <archive> <folder>" and has 7-Zip extract the archive without its
// stored folders, overwriting, exiting with 7-Zip's status. The arguments go
// to 7-Zip as they came; no shell sees them.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 5 || std::strcmp(argv[1], "-y") != 0 || std::strcmp(argv[2], "e") != 0) {
        std::fprintf(stderr, "usage: %s -y e <archive> <folder>\n", argc > 0 ? argv[0] : "WinRAR");
        return 7;  // WinRAR's status for a wrong command line
    }
    std::string output = std::string("-o") + argv[4];
    std::string program = KVR_SEVENZIP;
    std::string extract = "e", yes = "-y", endOfSwitches = "--";
    char* const sevenZip[] = {program.data(),       extract.data(), yes.data(), output.data(),
                              endOfSwitches.data(), argv[3],        nullptr};
    ::execv(program.c_str(), sevenZip);
    std::perror(program.c_str());
    return 8;
}
