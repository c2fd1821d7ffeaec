// CTest fixture: `dovecot_fixture start DIR-FILE` starts a server and writes its folder into
// DIR-FILE; `dovecot_fixture stop DIR-FILE` stops it.
#include "Dovecot/DovecotServer.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: dovecot_fixture start|stop LINK\n");
        return 2;
    }
    const std::string command = argv[1];
    const std::filesystem::path link = argv[2];
    try {
        if (command == "start") {
            auto server = qh::testing::DovecotServer::startForTests();
            std::error_code ec;
            std::filesystem::remove(link, ec);
            std::filesystem::create_directory_symlink(server->dir(), link);
            server->detach();  // keep it running for the tests
            return 0;
        }
        if (command == "stop") {
            if (!std::filesystem::is_symlink(link)) return 0;
            auto dir = std::filesystem::read_symlink(link).string();
            std::filesystem::remove(link);
            auto server = qh::testing::DovecotServer::attach(dir);
            server->takeOwnership();
            server->stop();
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
