// What a shell command prints on standard output, for tests that compare with the field's tools
// (tcpdump, tshark).
#pragma once

#include <cstdio>
#include <string>

namespace kelvaro::test {

inline std::string RunCommand(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            output.append(buffer, n);
        }
        pclose(pipe);
    }
    return output;
}

}  // namespace kelvaro::test
