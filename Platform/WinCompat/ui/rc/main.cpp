// qv_rc: compiles a resource description into a C++ source of the module's
// resources.
//
//   qv_rc <description.rc> <output.cpp> [<depfile>]
//
// Errors name the file and line and end the program with exit code 1.

#include "Platform/WinCompat/ui/rc/RcCompiler.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: qv_rc <description.rc> <output.cpp> [<depfile>]\n";
        return 1;
    }
    const std::string input = argv[1];
    std::vector<uint8_t> text;
    if (!ReadFile(input, &text)) {
        std::cerr << input << ": cannot be read\n";
        return 1;
    }
    const size_t slash = input.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : input.substr(0, slash);
    const qvrc::Compiled compiled = qvrc::Compile(std::string(text.begin(), text.end()), input, folder, &ReadFile);
    if (!compiled.ok) {
        std::cerr << compiled.error << "\n";
        return 1;
    }
    std::ofstream out(argv[2], std::ios::binary);
    out << qvrc::EmitSource(compiled.resources);
    if (!out) {
        std::cerr << argv[2] << ": cannot be written\n";
        return 1;
    }
    if (argc == 4) {
        std::ofstream dep(argv[3]);
        dep << argv[2] << ":";
        for (const std::string& file : compiled.files) dep << " " << file;
        dep << "\n";
    }
    return 0;
}
