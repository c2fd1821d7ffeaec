// Opening a message whose one text part is 30 MB in the detail view, over a private Dovecot and
// offscreen: the longest time the GUI thread went without handling its events from the click to
// the first frame of the text, and the process's resident memory before, while it is shown, and
// after a short message took its place. Then two ratios of medians, the sides taking turns: opening
// that message, and one whose only part is 5 MB of HTML, from the selection to the first frame with
// the body, against a bare session's fetch of its structure and that part. Run by hand, not by CI;
// with a file name, the frame of the long text is saved there as a PNG. Last, two more ratios: opening
// the 30 MB text, and one of 30 MB of quoted-printable windows-1252, until all of it is in the view,
// against a bare session's fetch of that part and its decoding into text.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/Triage/BodyView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/TriageWidgets.h"
#include "BareFetch.h"
#include "Core/ProcessSetup.h"
#include "Dovecot/DovecotServer.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "common/Median.h"

namespace {

double residentMB() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void settle(int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string headed(const std::string& subject, const std::string& body) {
    return "From: Sender <sender@example.com>\r\nTo: me@example.com\r\nSubject: " + subject +
           "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\n" +
           body;
}

// A newsletter as shops send it: a styled table of offers, about `bytes` long, lines CRLF.
std::string newsletterHTML(size_t bytes) {
    std::string html =
        "<html><head><style type=\"text/css\">td { padding: 4px } .price { text-align: right }</style></head>"
        "<body>\r\n<table>\r\n";
    for (int row = 0; html.size() < bytes; ++row) {
        const std::string n = std::to_string(row);
        html += "<tr><td class=\"item\"><a href=\"https://shop.example/item/" + n + "\">Garden chair, model " + n +
                "</a> &amp; cushion</td>\r\n<td class=\"price\"><b>" + std::to_string(20 + row % 80) +
                ".50</b> EUR</td></tr>\r\n";
    }
    return html + "</table></body></html>\r\n";
}

// Text of the minutes in windows-1252, quoted-printable as a mail client sends it: accents and the
// euro sign encoded, lines of at most 76 characters with soft breaks, CRLF; about `bytes` long.
std::string quotedPrintableMinutes(size_t bytes) {
    const std::string line = "Le secr=E9taire a not=E9 la r=E9union point par point, co=FBt 20 =80 par =\r\n"
                             "personne, d=E9cid=E9 =E0 l'unanimit=E9.\r\n";
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) text += line;
    return text;
}

// windows-1252 to UTF-16: Latin-1 but for the printable characters it puts at 0x80 to 0x9F.
constexpr char16_t windows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// What a bare client does with a text part to show it: its text in UTF-16, from UTF-8 as sent, or
// from quoted-printable windows-1252 decoded in one pass into a buffer sized once.
QString decodedBare(std::string_view octets, bool quotedPrintable1252) {
    if (!quotedPrintable1252) return QString::fromUtf8(octets.data(), static_cast<qsizetype>(octets.size()));
    QString text(static_cast<qsizetype>(octets.size()), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(text.data());
    char16_t* const start = out;
    const auto put = [&](unsigned char byte) {
        *out++ = byte >= 0x80 && byte < 0xA0 ? windows1252High[byte - 0x80] : char16_t(byte);
    };
    for (size_t i = 0; i < octets.size(); ++i) {
        const char c = octets[i];
        if (c != '=') {
            put(static_cast<unsigned char>(c));
        } else if (i + 2 < octets.size() && octets[i + 1] == '\r' && octets[i + 2] == '\n') {
            i += 2;  // a soft line break
        } else if (i + 2 < octets.size() && hexValue(octets[i + 1]) >= 0 && hexValue(octets[i + 2]) >= 0) {
            put(static_cast<unsigned char>(hexValue(octets[i + 1]) * 16 + hexValue(octets[i + 2])));
            i += 2;
        } else {
            put('=');
        }
    }
    text.truncate(out - start);
    return text;
}

// One warm-up turn each (both then find the server's caches warm), then `rounds` rounds, the
// sides taking turns at going first.
void takeTurns(int rounds, const std::function<void()>& timeOurs, const std::function<void()>& timeTheirs,
               std::vector<double>& ours, std::vector<double>& theirs) {
    timeOurs();
    timeTheirs();
    ours.clear();
    theirs.clear();
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            timeOurs();
            timeTheirs();
        } else {
            timeTheirs();
            timeOurs();
        }
    }
}

// Seconds from choosing `message`, with `other` shown and drawn, until `shown` holds and the view
// is drawn.
double timeOpening(qh::MessageDetailView& view, const qh::Message& message, const qh::Message& other,
                   const std::function<bool()>& shown) {
    view.setMessage(other);
    waitUntil([&] { return view.bodyLoad().state == qh::MessageDetailView::BodyLoad::State::loaded; });
    view.grab();
    settle(100);
    QElapsedTimer timer;
    timer.start();
    view.setMessage(message);
    waitUntil(shown);
    view.grab();
    return timer.nsecsElapsed() / 1e9;
}

// Opening `message` in the view, from `other` on screen, until the first frame with its body,
// against the bare session's fetch of its structure and its only part; the ratio of the medians,
// the sides taking turns at going first.
double openingRatio(qh::MessageDetailView& view, const qh::Message& message, const qh::Message& other,
                    qh::bench::BareSession& bare) {
    constexpr int rounds = 7;
    using State = qh::MessageDetailView::BodyLoad::State;
    const auto uid = static_cast<unsigned>(std::stoul(message.id.value));
    std::vector<double> ours, theirs;
    const auto timeOurs = [&] {
        ours.push_back(timeOpening(view, message, other, [&] { return view.bodyLoad().state == State::loaded; }));
    };
    const auto timeTheirs = [&] {
        QElapsedTimer timer;
        timer.start();
        bare.fetchStructureAndSection(uid, "1");
        theirs.push_back(timer.nsecsElapsed() / 1e9);
    };
    takeTurns(rounds, timeOurs, timeTheirs, ours, theirs);
    if (view.bodyLoad().text.empty()) throw std::runtime_error("the opened message shows no body");
    return qh::bench::median(ours) / qh::bench::median(theirs);
}

// Opening `message` in the view, from `other` on screen, until all of its text is in the view and
// drawn, against the bare session's fetch of its structure and its only part with that part's
// decoding; the ratio of the medians, the sides taking turns at going first.
double wholeOpeningRatio(qh::MessageDetailView& view, const qh::Message& message, const qh::Message& other,
                         qh::bench::BareSession& bare, bool quotedPrintable1252) {
    constexpr int rounds = 5;
    using State = qh::MessageDetailView::BodyLoad::State;
    const auto uid = static_cast<unsigned>(std::stoul(message.id.value));
    auto* body = view.findChild<qh::triage::BodyView*>();
    std::vector<double> ours, theirs;
    const auto timeOurs = [&] {
        ours.push_back(timeOpening(view, message, other,
                                   [&] { return view.bodyLoad().state == State::loaded && !body->filling(); }));
    };
    const auto timeTheirs = [&] {
        QElapsedTimer timer;
        timer.start();
        qsizetype length = 0;
        bare.fetchStructureAndSection(uid, "1", [&](std::string_view octets) {
            length += decodedBare(octets, quotedPrintable1252).size();
        });
        theirs.push_back(timer.nsecsElapsed() / 1e9);
        if (length == 0) throw std::runtime_error("the bare side decoded no text");
    };
    takeTurns(rounds, timeOurs, timeTheirs, ours, theirs);
    if (body->document()->characterCount() < 1000) throw std::runtime_error("the opened message shows no body");
    return qh::bench::median(ours) / qh::bench::median(theirs);
}

}  // namespace

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication application(argc, argv);
    try {
        auto server = qh::testing::DovecotServer::start();
        const auto user = server->createUser("probe-open");
        std::string lines;
        const std::string line = "Minutes of the meeting, item by item, as written down by the secretary.  \r\n";
        while (lines.size() < 30u << 20) lines += line;
        server->save(user.name, headed("the minutes", lines));
        server->save(user.name, headed("short", "Just a line.\r\n"));
        {
            std::string newsletter = headed("the newsletter", newsletterHTML(5u << 20));
            newsletter.replace(newsletter.find("text/plain"), 10, "text/html");
            server->save(user.name, newsletter);
        }
        lines.clear();
        lines.shrink_to_fit();
        {
            std::string minutes = headed("the minutes in windows-1252", quotedPrintableMinutes(30u << 20));
            const std::string type = "charset=utf-8\r\n";
            minutes.replace(minutes.find(type), type.size(),
                            "charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n");
            server->save(user.name, minutes);
        }

        qh::Account account;
        account.id = qh::UUID::random();
        account.provider = qh::ProviderKind::imap;
        account.emailAddress = user.name + "@localhost";
        auto provider = std::make_shared<qh::IMAPMailProvider>(
            account, qh::IMAPCredentials{"127.0.0.1", server->port(), user.name, user.password},
            std::make_shared<qh::PostlynIMAPClient>(
                "127.0.0.1", server->port(), qh::IMAPConnectionOptions{qh::IMAPSecurity::tls, server->caFile(), 60}),
            50);
        auto storage = std::make_shared<qh::InMemoryStorageClient>();
        storage->insertAccount(account);
        auto env = std::make_unique<qh::AppEnvironment>(std::make_shared<qh::LocalBackend>(
            storage, qh::LocalBackend::ProviderMap{{account.id, provider}}, nullptr, nullptr, 120));
        bool reloaded = false;
        env->reload().then([&] { reloaded = true; });
        waitUntil([&] { return reloaded; });
        auto messages = provider->listInbox();
        auto byName = [&](const std::string& subject) {
            return *std::find_if(messages.begin(), messages.end(),
                                 [&](const qh::Message& m) { return m.subject == subject; });
        };
        const qh::Message large = byName("the minutes"), small = byName("short"), html = byName("the newsletter"),
                          quoted = byName("the minutes in windows-1252");
        using State = qh::MessageDetailView::BodyLoad::State;

        qh::MessageDetailView view(env.get(), small);
        view.resize(900, 560);
        view.show();
        waitUntil([&] { return view.bodyLoad().state == State::loaded; });
        view.grab();
        settle(300);
        const double before = residentMB();

        // The GUI thread's longest stretch without an event turn, from the click to the first frame.
        QElapsedTimer sinceTick;
        qint64 longest = 0;
        QTimer ticker;
        ticker.setInterval(1);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            longest = std::max(longest, sinceTick.restart());
        });
        QElapsedTimer opening;
        opening.start();
        sinceTick.start();
        ticker.start();
        view.setMessage(large);
        bool sawLoading = view.bodyLoad().state == State::loading;
        waitUntil([&] { return view.bodyLoad().state == State::loaded; });
        const QPixmap frame = view.grab();
        const double openSeconds = opening.nsecsElapsed() / 1e9;
        ticker.stop();
        longest = std::max(longest, sinceTick.elapsed());
        const double shown = residentMB();
        const size_t shownLength = view.bodyLoad().text.size();
        if (argc > 1) frame.save(QString::fromLocal8Bit(argv[1]));  // to look at

        view.setMessage(small);
        waitUntil([&] { return view.bodyLoad().state == State::loaded; });
        view.grab();
        settle(500);
        const double after = residentMB();
        const double inUse = static_cast<double>(mallinfo2().uordblks) / (1 << 20);
        std::printf(
            "opening a 30 MB text part (%zu bytes shown): %.2f s to its first frame, loading state shown %s, "
            "longest GUI-thread stall %lld ms; resident memory before %.0f MB, shown %.0f MB, after another "
            "message took its place %.0f MB (of which allocated and not freed %.0f MB)\n",
            shownLength, openSeconds, sawLoading ? "yes" : "no", static_cast<long long>(longest), before, shown,
            after, inUse);

        qh::bench::BareSession bare("127.0.0.1", server->port(), server->caFile(), user.name, user.password);
        const double textRatio = openingRatio(view, large, small, bare);
        const double htmlRatio = openingRatio(view, html, small, bare);
        std::printf("opening a message whose only part is 30 MB of text vs fetching that part bare time ratio: %.2f\n",
                    textRatio);
        std::printf("opening a message whose only part is 5 MB of HTML vs fetching that part bare time ratio: %.2f\n",
                    htmlRatio);
        const double wholeTextRatio = wholeOpeningRatio(view, large, small, bare, false);
        const double wholeQuotedRatio = wholeOpeningRatio(view, quoted, small, bare, true);
        std::printf(
            "opening a message whose only part is 30 MB of text until all of it is in the view vs fetching and "
            "decoding that part bare time ratio: %.2f\n",
            wholeTextRatio);
        std::printf(
            "opening a message whose only part is 30 MB of quoted-printable windows-1252 text until all of it is in "
            "the view vs fetching and decoding that part bare time ratio: %.2f\n",
            wholeQuotedRatio);
        view.hide();
        env.reset();
        server->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probe failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
