#include "Dovecot/DovecotServer.h"

#include "Dovecot/Subprocess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qh::testing {
namespace {

std::string randomHex(size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
}

// Two distinct ports from the system's ephemeral range (above 1024: any user may listen there).
// Dovecot binds them a moment after the probe closes them; a start that loses one is retried.
std::pair<int, int> freePorts() {
    int fds[2] = {-1, -1};
    int ports[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        fds[i] = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(fds[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            break;
        ports[i] = ntohs(addr.sin_port);
    }
    for (int fd : fds)
        if (fd >= 0) close(fd);
    if (ports[0] == 0 || ports[1] == 0) throw std::runtime_error("cannot find a free port");
    return {ports[0], ports[1]};
}

// Debian installs the server in /usr/sbin, which is not on an ordinary user's PATH.
const std::string& dovecotProgram() {
    static const std::string program = [] {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin");
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (!dir.empty() && access((dir + "/dovecot").c_str(), X_OK) == 0) return dir + "/dovecot";
        }
        return std::string("dovecot");
    }();
    return program;
}

// Whom the server runs as and whose the mailboxes are. Root hands both to the package's own
// users (Dovecot refuses mail access as uid 0); anyone else runs it all as themselves.
struct Accounts {
    std::string internalUser, internalGroup, loginUser;
    uid_t mailUid;
    gid_t mailGid;
};

Accounts accounts() {
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("dovecot");
        if (!pw || !getpwnam("dovenull")) throw std::runtime_error("the dovecot and dovenull users do not exist");
        return {"dovecot", "dovecot", "dovenull", pw->pw_uid, pw->pw_gid};
    }
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (!pw || !gr) throw std::runtime_error("the user running the tests has no name");
    return {pw->pw_name, gr->gr_name, pw->pw_name, pw->pw_uid, gr->gr_gid};
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void run(const std::vector<std::string>& argv) {
    auto r = runProcess(argv);
    if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.output);
}

bool greets(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64] = {};
        ok = recv(fd, buf, sizeof buf - 1, 0) > 4 && std::string(buf).rfind("* OK", 0) == 0;
    }
    close(fd);
    return ok;
}

void makeCertificates(const std::string& dir) {
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
        std::vector<std::string> argv = {"openssl", "req"};
        argv.insert(argv.end(), ec.begin(), ec.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        run(argv);
    };
    for (const char* name : {"ca", "wrong-ca"}) {
        req({"-x509", "-days", "2", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
             "-subj", std::string("/CN=Quillharbor test ") + name, "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }
    req({"-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"});
    writeFile(dir + "/server.ext",
              "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-days", "2", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-extfile", dir + "/server.ext"});
}

std::string config(const std::string& dir, int port, int plainPort, const std::string& password,
                   const Accounts& as) {
    std::string c = R"(base_dir = @D/run
state_dir = @D/state
instance_name = qh-@N
log_path = @D/dovecot.log
info_log_path = @D/dovecot.log
listen = 127.0.0.1
protocols = imap
default_internal_user = @IU
default_internal_group = @IG
default_login_user = @LU
first_valid_uid = 1
ssl = required
ssl_cert = <@D/server.pem
ssl_key = <@D/server.key
disable_plaintext_auth = yes
auth_mechanisms = plain
auth_failure_delay = 0
passdb {
  driver = static
  args = password=@W
}
userdb {
  driver = static
  args = uid=@MU gid=@MG home=@D/home/%u
}
mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  separator = /
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
}
# No chroot: only root may, and the server holds nothing worth fencing in.
service anvil {
  chroot =
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = @P2
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = @P
    ssl = yes
  }
}
service auth {
  unix_listener auth-userdb {
    mode = 0600
  }
}
)";
    auto replace = [&](const std::string& key, const std::string& value) {
        for (size_t pos; (pos = c.find(key)) != std::string::npos;) c.replace(pos, key.size(), value);
    };
    replace("@W", password);
    replace("@IU", as.internalUser);
    replace("@IG", as.internalGroup);
    replace("@LU", as.loginUser);
    replace("@MU", std::to_string(as.mailUid));
    replace("@MG", std::to_string(as.mailGid));
    replace("@P2", std::to_string(plainPort));
    replace("@P", std::to_string(port));
    replace("@D", dir);
    replace("@N", fs::path(dir).filename().string());
    return c;
}

} // namespace

DovecotServer::DovecotServer() {
    const Accounts as = accounts();
    mailUid_ = as.mailUid;
    mailGid_ = as.mailGid;
}

std::unique_ptr<DovecotServer> DovecotServer::start(const std::string& extraConfig) {
    const Accounts as = accounts();
    std::string tmpl = (fs::temp_directory_path() / "qh-dovecot-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    std::unique_ptr<DovecotServer> server(new DovecotServer);
    server->dir_ = tmpl;
    server->owned_ = true;
    const std::string& dir = server->dir_;
    fs::permissions(dir, fs::perms(0755));
    for (const char* sub : {"run", "state", "home"}) fs::create_directory(dir + "/" + sub);
    if (chown((dir + "/home").c_str(), as.mailUid, as.mailGid) != 0) throw std::runtime_error("chown failed");
    makeCertificates(dir);
    server->password_ = randomHex(20);
    // A port taken between our probe and Dovecot's bind makes the start fail: try again.
    for (int attempt = 0;; ++attempt) {
        std::tie(server->port_, server->plainPort_) = freePorts();
        writeFile(server->configFile(),
                  config(dir, server->port_, server->plainPort_, server->password_, as) + extraConfig);
        auto r = runProcess({dovecotProgram(), "-c", server->configFile()}, {}, dir + "/start.out");
        bool up = false;
        if (r.exitCode == 0) {
            for (int i = 0; i < 200 && !up; ++i) {
                up = greets(server->plainPort_);
                if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        if (up) break;
        runProcess({dovecotProgram(), "-c", server->configFile(), "stop"});
        if (attempt == 3) {
            throw std::runtime_error("dovecot did not start: " + readFile(dir + "/start.out") +
                                     readFile(server->logFile()));
        }
    }
    writeFile(dir + "/server.info", std::to_string(server->port_) + " " + std::to_string(server->plainPort_) + " " +
                                        server->password_ + "\n");
    return server;
}

std::unique_ptr<DovecotServer> DovecotServer::attach(const std::string& dir) {
    std::unique_ptr<DovecotServer> server(new DovecotServer);
    server->dir_ = dir;
    server->readInfo();
    return server;
}

void DovecotServer::readInfo() {
    std::istringstream in(readFile(dir_ + "/server.info"));
    if (!(in >> port_ >> plainPort_ >> password_)) throw std::runtime_error("no running Dovecot in " + dir_);
}

std::string DovecotServer::capabilitiesWithout(const std::vector<std::string>& leftOut) {
    // What Dovecot 2.3 announces after login.
    std::istringstream usual(
        "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES THREAD=REFS "
        "THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED "
        "I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE "
        "SPECIAL-USE LITERAL+");
    std::string list;
    for (std::string capability; usual >> capability;)
        if (std::find(leftOut.begin(), leftOut.end(), capability) == leftOut.end()) list += " " + capability;
    return "protocol imap {\n  imap_capability =" + list + "\n}\n";
}

std::string DovecotServer::withAccessRightsAndWithout(const std::vector<std::string>& leftOut) {
    auto protocol = capabilitiesWithout(leftOut);
    protocol.insert(protocol.find('\n') + 1, "  mail_plugins = $mail_plugins imap_acl\n");
    return "mail_plugins = $mail_plugins acl\n" + protocol + "plugin {\n  acl = vfile::cache_secs=0\n}\n";
}

void DovecotServer::setRights(const std::string& user, const std::string& mailbox, const std::string& rights) const {
    // Maildir++: INBOX is the maildir itself, every other mailbox a folder of it named ".name".
    fs::path folder = makeMaildir(user);
    if (mailbox != "INBOX") {
        folder /= "." + mailbox;
        for (const fs::path& p : {folder, folder / "cur", folder / "new", folder / "tmp"}) {
            fs::create_directories(p);
            if (chown(p.c_str(), mailUid_, mailGid_) != 0) throw std::runtime_error("chown failed: " + p.string());
        }
    }
    putFile(folder / "dovecot-acl", "owner " + rights + "\n");
}

std::unique_ptr<DovecotServer> DovecotServer::startForTests() {
    return start("imap_max_line_length = " + std::to_string(maxLineLength) + "\n");
}

DovecotServer& DovecotServer::shared() {
    static std::unique_ptr<DovecotServer> server = [] {
        const char* dir = std::getenv("QH_DOVECOT_DIR");
        if (dir && fs::exists(std::string(dir) + "/server.info")) return attach(dir);
        return startForTests();
    }();
    return *server;
}

DovecotServer::~DovecotServer() {
    try {
        stop();
    } catch (...) {
    }
}

void DovecotServer::stop() {
    if (!owned_) return;
    owned_ = false;
    std::string pidText = readFile(dir_ + "/run/master.pid");
    runProcess({dovecotProgram(), "-c", configFile(), "stop"});
    pid_t pid = static_cast<pid_t>(std::atol(pidText.c_str()));
    for (int i = 0; pid > 0 && i < 400 && kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

DovecotUser DovecotServer::createUser(const std::string& prefix) {
    // Every name logs in with the server's password (static passdb), so a user exists at once;
    // a passwd-file is re-read at most once a second.
    return DovecotUser{prefix + "-" + randomHex(12), password_};
}

std::string DovecotServer::doveadm(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"doveadm", "-c", configFile()});
    auto r = runProcess(args, input);
    if (r.exitCode != 0) throw std::runtime_error("doveadm failed (" + std::to_string(r.exitCode) + "): " + r.output);
    return r.output;
}

fs::path DovecotServer::makeMaildir(const std::string& user) const {
    const fs::path maildir = fs::path(dir_) / "home" / user / "Maildir";
    for (const fs::path& p : {maildir.parent_path(), maildir, maildir / "cur", maildir / "new", maildir / "tmp"}) {
        fs::create_directories(p);
        if (chown(p.c_str(), mailUid_, mailGid_) != 0) throw std::runtime_error("chown failed: " + p.string());
    }
    return maildir;
}

void DovecotServer::putFile(const fs::path& path, const std::string& content) const {
    std::ofstream out(path, std::ios::binary);
    out << content;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    if (chown(path.c_str(), mailUid_, mailGid_) != 0) throw std::runtime_error("chown failed: " + path.string());
}

void DovecotServer::save(const std::string& user, const std::string& rfc822, const std::string& mailbox) {
    doveadm({"save", "-u", user, "-m", mailbox}, rfc822);
}

void DovecotServer::kick(const std::string& user) {
    // 68: nobody was logged in.
    const auto kicked = runProcess({"doveadm", "-c", configFile(), "kick", user});
    if (kicked.exitCode != 0 && kicked.exitCode != 68)
        throw std::runtime_error("doveadm kick failed (" + std::to_string(kicked.exitCode) + "): " + kicked.output);
    // The kick only signals the sessions; wait until the server's side of each has ended. A session
    // that logged in just before may not have been known to the kick yet: it is kicked again.
    for (int i = 0; i < 400; ++i) {
        const auto who = runProcess({"doveadm", "-c", configFile(), "who", "-1", user});
        if (who.exitCode != 0 || who.output.find(user) == std::string::npos) return;
        if (i % 20 == 19) runProcess({"doveadm", "-c", configFile(), "kick", user});
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the sessions of " + user + " did not end after a kick");
}

std::vector<unsigned> DovecotServer::uids(const std::string& user, const std::string& mailbox) {
    std::istringstream out(doveadm({"fetch", "-u", user, "uid", "mailbox", mailbox, "all"}));
    std::vector<unsigned> result;
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("uid: ", 0) == 0) result.push_back(static_cast<unsigned>(std::stoul(line.substr(5))));
    }
    return result;
}

std::vector<std::string> DovecotServer::headerValues(const std::string& user, const std::string& mailbox,
                                                     const std::string& header) {
    std::istringstream out(doveadm({"fetch", "-u", user, "hdr." + header, "mailbox", mailbox, "all"}));
    std::vector<std::string> result;
    const std::string key = "hdr." + header + ": ";
    for (std::string line; std::getline(out, line);) {
        if (line.rfind(key, 0) == 0) result.push_back(line.substr(key.size()));
    }
    return result;
}

} // namespace qh::testing
