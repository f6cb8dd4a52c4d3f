// The service's threads and the road of a request through them.
//
// The acceptor thread (the caller of run()) polls the listening socket, the shutdown pipe, a notification
// pipe and every idle connection (accepted, or kept alive after an answer). A connection with bytes to read
// goes to the ready queue; a worker takes it, reads one whole request under one deadline (http.timeout),
// runs the application on its own thread, writes the answer and then either keeps serving pipelined bytes or
// hands the connection back to the acceptor. So an idle or stalled client never holds a worker, and a slow or
// huge request holds one for at most the time-out.
//
// Sockets are non-blocking and every wait is a poll() with a time limit that also watches the shutdown pipe.
// shutdown() writes one byte there and nobody reads it, so the pipe stays readable and wakes every waiting
// thread at once. The acceptor then closes the listener and the idle and queued connections and run()
// returns; a worker inside a handler lets it finish, sends its answer with Connection: close and ends.
//
// A handler that takes the context over owns the connection through the context's sender: the worker never
// touches that connection again, so the answer can be sent from any thread at any later time.

#include "common/web/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/except/Exception.h"
#include "common/web/log.h"

namespace web {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using clock_type = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

const char* const kModule = "web";
const std::size_t kMaxTarget = 8192;

// ---------------------------------------------------------------------------------------------------------
// Configuration

const nlohmann::json* find_path(const nlohmann::json& root, const std::string& dotted) {
    // Walks one object member per dotted part: "http.timeout" looks up "http" in the root, then
    // "timeout" inside it. A missing member, a parent that is not an object and a null value all
    // give nullptr, so callers fall back to their default in each of these cases.
    const nlohmann::json* v = &root;
    std::size_t pos = 0;
    // For the last part `dot` is the end of the text, so pos becomes size + 1 and the loop ends:
    // for the 12 characters of "http.timeout" pos goes 0, 5, 13.
    while (pos <= dotted.size()) {
        std::size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos) dot = dotted.size();
        if (!v->is_object()) return nullptr;
        auto it = v->find(dotted.substr(pos, dot - pos));
        if (it == v->end()) return nullptr;
        v = &*it;
        pos = dot + 1;
    }
    return v->is_null() ? nullptr : v;
}

std::string setting_text(const nlohmann::json& s, const std::string& key, const std::string& def) {
    const nlohmann::json* v = find_path(s, key);
    if (!v) return def;
    if (!v->is_string()) throw std::invalid_argument("setting " + key + " must be a text");
    return v->get<std::string>();
}

bool setting_bool(const nlohmann::json& s, const std::string& key, bool def) {
    const nlohmann::json* v = find_path(s, key);
    if (!v) return def;
    if (!v->is_boolean()) throw std::invalid_argument("setting " + key + " must be true or false");
    return v->get<bool>();
}

// Takes a JSON number or a text that strtod reads to its end, so "1e3" gives 1000, while "30s", an
// empty text and a value outside double's range throw.
double setting_number(const nlohmann::json& s, const std::string& key, double def, double min, double max) {
    const nlohmann::json* v = find_path(s, key);
    if (!v) return def;
    double d = 0;
    if (v->is_number()) {
        d = v->get<double>();
    } else if (v->is_string()) {
        const std::string& t = v->get_ref<const std::string&>();
        char* end = nullptr;
        errno = 0;
        d = std::strtod(t.c_str(), &end);
        if (t.empty() || *end != '\0' || errno != 0)
            throw std::invalid_argument("setting " + key + " must be a number, not \"" + t + "\"");
    } else {
        throw std::invalid_argument("setting " + key + " must be a number");
    }
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(d >= min && d <= max)) {
        std::ostringstream m;
        m << "setting " << key << " must be between " << min << " and " << max << ", not " << d;
        throw std::invalid_argument(m.str());
    }
    return d;
}

long setting_int(const nlohmann::json& s, const std::string& key, long def, long min, long max) {
    double d = setting_number(s, key, static_cast<double>(def), static_cast<double>(min), static_cast<double>(max));
    // The range was checked first, so the cast is applied to a bounded value; 8080.5 becomes 8080,
    // no longer equals itself and throws.
    if (d != static_cast<double>(static_cast<long>(d)))
        throw std::invalid_argument("setting " + key + " must be a whole number");
    return static_cast<long>(d);
}

void configure_logging(const nlohmann::json& s) {
    // All settings are read and checked before the logger is touched, so a wrong type or an
    // unknown level name throws with the logging unchanged.
    log::level lvl = log::level_from_name(setting_text(s, "logging.level", "info"));
    bool to_stderr = setting_bool(s, "logging.stderr", true);
    std::string file = setting_text(s, "logging.file.name", "");
    bool append = setting_bool(s, "logging.file.append", true);
    bool syslog_on = setting_bool(s, "logging.syslog.enable", false);
    std::string ident = setting_text(s, "logging.syslog.id", "");
    // Open the file before changing anything, so that a bad name leaves the logger as it was.
    if (!file.empty())
        log::open_file(file, append);
    else
        log::close_file();
    log::set_syslog(syslog_on, ident);
    log::set_stderr(to_stderr);
    log::set_level(lvl);
}

// ---------------------------------------------------------------------------------------------------------
// Sockets

std::string peer_text(const sockaddr_storage& a) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    } else if (a.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
        // A dual-stack socket reports an IPv4 client as an IPv4-mapped IPv6 address; bytes 12 to
        // 15 hold the IPv4 part, printed in the usual dotted form.
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr))
            inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf);
    }
    return buf;
}

// Milliseconds to hand to poll(), 0 once less than one whole millisecond is left. The 1 added
// makes up for truncation, so poll() does not return just before the deadline: 1.5 ms left
// truncates to 1 and gives 2. Long waits are cut to 60000, so a caller with 90 s left has to loop.
int ms_until(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left) + 1;
}

enum class wait_result { ready, timeout, woken, failed };

// Waits for `events` on fd until `deadline`; with wake_fd >= 0 a readable wake_fd ends the wait.
wait_result wait_fd(int fd, short events, int wake_fd, clock_type::time_point deadline) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        int left = ms_until(deadline);
        if (left == 0) return wait_result::timeout;
        int n = ::poll(p, wake_fd >= 0 ? 2 : 1, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return wait_result::failed;
        }
        // Looked at before fd, so that steady traffic on the connection cannot hide a shutdown.
        if (wake_fd >= 0 && (p[1].revents & POLLIN)) return wait_result::woken;
        // Any event counts as ready, also POLLHUP and POLLERR, which poll() reports unasked: the
        // caller's next recv() or send() then shows the actual end or error.
        if (p[0].revents) return wait_result::ready;
    }
}

// One client connection. The fd is closed once, by whoever ends the connection.
struct connection {
    // -1 once closed, which makes a second close() do nothing and a later send_all() return false.
    int fd;
    std::string remote;
    // Bytes received but not yet parsed. It belongs to the connection and not to one request,
    // because a read can take in the start of the next pipelined request, which must still be here
    // when serve() goes round again.
    beast::flat_buffer buffer;
    clock_type::time_point idle_deadline;
    std::mutex mu;

    connection(int f, std::string r) : fd(f), remote(std::move(r)) {}
    // Dropping the last shared_ptr closes the socket; the acceptor relies on this to end idle and
    // queued connections.
    ~connection() { close(); }

    void close() {
        std::lock_guard<std::mutex> lk(mu);
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool open() {
        std::lock_guard<std::mutex> lk(mu);
        return fd >= 0;
    }

    // Writes all of `data` before `deadline`. Returns false (and leaves the connection to be closed) on a
    // stall past the deadline or a peer that went away, or when the connection is closed already.
    // Holds the lock throughout, so a close() from another thread waits for the write instead of freeing
    // the descriptor number under it for a new connection to reuse. Only close() and open() take the lock,
    // and neither is called while it is held here, so this cannot deadlock.
    bool send_all(const std::string& data, clock_type::time_point deadline) {
        std::lock_guard<std::mutex> lk(mu);
        if (fd < 0) return false;
        std::size_t done = 0;
        while (done < data.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
            // would by default end the whole process.
            ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The wake descriptor is -1 here, so a shutdown does not cut short an answer that
                // is being sent.
                if (wait_fd(fd, POLLOUT, -1, deadline) != wait_result::ready) return false;
                continue;
            }
            return false;
        }
        return true;
    }
};

// A Beast SyncReadStream over a connection's non-blocking socket: every read waits at most until the
// request's deadline and gives up when the service shuts down.
class deadline_stream {
public:
    // The deadline is a fixed point in time shared by the waits of one request, so a client that
    // sends a few bytes at a time does not win a fresh time-out with each of them.
    deadline_stream(int fd, int wake_fd, clock_type::time_point deadline)
        : fd_(fd), wake_fd_(wake_fd), deadline_(deadline) {}

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
        // Reads into the first non-empty buffer of the sequence; a short read is allowed, as Beast
        // calls again for the rest. With no room at all the result is 0 without an error, so that
        // recv() is not asked for 0 bytes, whose result would look like the end of the stream.
        net::mutable_buffer target;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
            net::mutable_buffer b(*it);
            if (b.size() > 0) {
                target = b;
                break;
            }
        }
        ec = {};
        if (target.size() == 0) return 0;
        for (;;) {
            ssize_t n = ::recv(fd_, target.data(), target.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) {
                ec = net::error::eof;
                return 0;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
            switch (wait_fd(fd_, POLLIN, wake_fd_, deadline_)) {
                case wait_result::ready: break;
                case wait_result::timeout: ec = beast::error::timeout; return 0;
                case wait_result::woken: ec = net::error::operation_aborted; return 0;
                case wait_result::failed: ec.assign(errno, boost::system::system_category()); return 0;
            }
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    int fd_;
    int wake_fd_;
    clock_type::time_point deadline_;
};

bool same_text(const std::string& a, const char* b) { return beast::iequals(a, b); }

// The whole answer as it goes on the wire.
std::string wire_text(const http::response& r, bool keep_alive, bool head_request) {
    int code = r.status();
    if (code < 100 || code > 999) {
        WEB_LOG_ERROR(kModule) << "handler set the invalid HTTP status " << code << "; answering 500";
        code = 500;
    }
    beast::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(code)));
    if (bhttp::int_to_status(static_cast<unsigned>(code)) == bhttp::status::unknown) reason = "Unknown";
    std::string body = r.body();
    // HTTP allows no body with 1xx, 204 and 304. Body and Content-Length are both left out, since
    // a keep-alive client would take stray body bytes for the start of the next answer.
    bool no_body = code < 200 || code == 204 || code == 304;

    std::string out;
    out.reserve(body.size() + 256);
    out += "HTTP/1.1 ";
    out += std::to_string(code);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool has_type = false;
    for (const auto& h : r.headers()) {
        // These three describe the framing, which is worked out below from the real body size and
        // keep_alive; a handler's own values could contradict them and make the client misjudge
        // where the answer ends.
        if (same_text(h.first, "Content-Length") || same_text(h.first, "Connection") ||
            same_text(h.first, "Transfer-Encoding"))
            continue;
        if (same_text(h.first, "Content-Type")) has_type = true;
        out += h.first;
        out += ": ";
        out += h.second;
        out += "\r\n";
    }
    if (!has_type && !body.empty() && !no_body) out += "Content-Type: text/html; charset=utf-8\r\n";
    if (!no_body) {
        out += "Content-Length: ";
        out += std::to_string(body.size());
        out += "\r\n";
    }
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    // A HEAD answer announces the Content-Length of the body but leaves the body itself out.
    if (!no_body && !head_request) out += body;
    return out;
}

void set_error_page(http::response& r, int code, const char* title) {
    r.reset(code);
    r.content_type("text/html; charset=utf-8");
    r.out() << "<html>\n<body>\n<h1>" << code << " " << title << "</h1>\n</body>\n</html>\n";
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------
// Configuration file

nlohmann::json load_configuration(int argc, char** argv) {
    // The file name comes as a separate argument or after "--config=", whose 9 characters are
    // compared and then cut off; when it is given more than once the last one counts. An empty
    // name is treated like a missing one.
    std::string file;
    bool have_file = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        if (a == "-c" || a == "--config") {
            if (i + 1 >= argc || !argv[i + 1])
                throw std::invalid_argument("command line: " + a + " needs the name of the configuration file");
            file = argv[++i];
            have_file = true;
        } else if (a.compare(0, 9, "--config=") == 0) {
            file = a.substr(9);
            have_file = true;
        } else {
            throw std::invalid_argument("command line: unknown argument \"" + a +
                                        "\" (usage: -c FILE or --config FILE)");
        }
    }
    if (!have_file || file.empty())
        throw std::invalid_argument("command line: no configuration file given (usage: -c FILE or --config FILE)");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open configuration file \"" + file + "\": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read configuration file \"" + file + "\"");
    nlohmann::json v;
    try {
        // The last two arguments ask for an exception on bad input, which is caught below to add
        // the file name, and for comments in the file to be skipped.
        v = nlohmann::json::parse(text, nullptr, true, true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("configuration file \"" + file + "\" is not valid JSON: " + e.what());
    }
    if (!v.is_object())
        throw std::runtime_error("configuration file \"" + file + "\" must hold one JSON object");
    return v;
}

// -------------------------------------------------------------------------------------------------------------
// Application pool

struct applications_pool::impl {
    service* srv;
    std::mutex mu;
    factory make;
    // Applications not in use, guarded by `mu` together with `make`. One handed out by acquire()
    // is not in this list, so two workers do not get the same object.
    std::vector<std::unique_ptr<application>> idle;
};

applications_pool::applications_pool(service& srv) : impl_(new impl) { impl_->srv = &srv; }

applications_pool::~applications_pool() = default;

void applications_pool::mount(factory f) {
    // Declared before the lock, so it is destroyed after it: the old applications' destructors run
    // with the mutex free and cannot hold up other users of the pool.
    std::vector<std::unique_ptr<application>> old;
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->make = std::move(f);
    old.swap(impl_->idle);
}

std::unique_ptr<application> applications_pool::acquire() {
    factory make;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        if (!impl_->idle.empty()) {
            std::unique_ptr<application> a = std::move(impl_->idle.back());
            impl_->idle.pop_back();
            return a;
        }
        // The factory is copied under the lock, so a mount() running at the same time cannot
        // replace it during the call below.
        make = impl_->make;
    }
    if (!make) throw std::logic_error("no application is mounted on the service");
    // Made outside the lock: a constructor may take long (database, plugins) and must not stall the others.
    std::unique_ptr<application> a = make(*impl_->srv);
    if (!a) throw std::logic_error("the application factory returned no object");
    return a;
}

void applications_pool::release(std::unique_ptr<application> app) {
    if (!app) return;
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->idle.push_back(std::move(app));
}

void applications_pool::clear() {
    std::vector<std::unique_ptr<application>> old;
    std::lock_guard<std::mutex> lk(impl_->mu);
    old.swap(impl_->idle);
}

// -------------------------------------------------------------------------------------------------------------
// Service

struct service::impl {
    service& owner;
    options opt;
    clock_type::duration timeout;

    int listen_fd = -1;
    int bound_port = 0;
    int wake_r = -1, wake_w = -1;  // shutdown: written once per shutdown(), never read
    int note_r = -1, note_w = -1;  // workers hand connections back: drained by the acceptor
    std::atomic<bool> stop{false};

    // Guards `ready`, `returned`, `workers` and `started`. `stop` stays outside it, because
    // shutdown() sets it without taking a lock.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<connection>> ready;
    std::vector<std::shared_ptr<connection>> returned;
    std::vector<std::thread> workers;
    bool started = false;

    impl(service& o, const options& op) : owner(o), opt(op) {
        timeout = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(opt.timeout_seconds));
        int p[2];
        // Both pipes are non-blocking: a full pipe must not stall a writer, and the acceptor
        // drains the notification pipe by reading until read() fails.
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error(std::string("cannot create the service's pipe: ") + std::strerror(errno));
        wake_r = p[0];
        wake_w = p[1];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
            // The destructor does not run when a constructor throws, so the first pipe is closed
            // by hand, with errno saved because close() may change it.
            int err = errno;
            ::close(wake_r);
            ::close(wake_w);
            throw std::runtime_error(std::string("cannot create the service's pipe: ") + std::strerror(err));
        }
        note_r = p[0];
        note_w = p[1];
    }

    ~impl() {
        if (listen_fd >= 0) ::close(listen_fd);
        for (int fd : {wake_r, wake_w, note_r, note_w})
            if (fd >= 0) ::close(fd);
    }

    void listen_now();
    void accept_loop();
    void close_all_waiting();
    void worker_loop();
    void serve(const std::shared_ptr<connection>& c);
    bool answer_request(const std::shared_ptr<connection>& c, bhttp::request<bhttp::string_body>& m,
                        bool& taken_over);
    void refuse(const std::shared_ptr<connection>& c, int code, const char* title);
    void hand_back(const std::shared_ptr<connection>& c);
};

void service::impl::listen_now() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric flags keep getaddrinfo from asking name services, so a host name in service.ip
    // is refused as a bad address.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string port_text = std::to_string(opt.port);
    std::string where = opt.ip + ":" + port_text;
    int rc = ::getaddrinfo(opt.ip.c_str(), port_text.c_str(), &hints, &res);
    if (rc != 0 || !res)
        throw std::runtime_error("cannot listen on " + where + ": bad address (" + gai_strerror(rc) + ")");
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        int err = errno;
        ::freeaddrinfo(res);
        throw std::runtime_error("cannot listen on " + where + ": " + std::strerror(err));
    }
    int one = 1;
    // Connections of a service that just stopped linger in TIME_WAIT; the next one must bind at once.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::freeaddrinfo(res);
        ::close(fd);
        throw std::runtime_error("cannot listen on " + where + ": " + std::strerror(err));
    }
    ::freeaddrinfo(res);
    // Asks for the real port, since port 0 lets the system choose a free one; port() then reports
    // the chosen number.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound_port = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(a).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
    listen_fd = fd;
}

// Gives a connection back to the acceptor. It is pushed first and the byte written after, so an
// acceptor woken by the byte finds it in `returned`; in the other order the acceptor could drain
// the pipe, see an empty list and go back to sleep.
void service::impl::hand_back(const std::shared_ptr<connection>& c) {
    {
        std::lock_guard<std::mutex> lk(mu);
        // Checked under the lock: the acceptor empties `returned` for the last time under it after stopping.
        if (stop.load()) {
            c->close();
            return;
        }
        returned.push_back(c);
    }
    char b = 1;
    ssize_t n = ::write(note_w, &b, 1);  // a full pipe already wakes the acceptor
    (void)n;
}

void service::impl::close_all_waiting() {
    std::deque<std::shared_ptr<connection>> q;
    std::vector<std::shared_ptr<connection>> r;
    {
        std::lock_guard<std::mutex> lk(mu);
        q.swap(ready);
        r.swap(returned);
    }
    // Taking `mu` above makes this wake-up reliable. `stop` is set without the lock, so a worker
    // may have tested it just before and not be asleep yet. As the worker holds `mu` from that
    // test until it sleeps, by now it is either asleep and woken here, or it will see `stop`.
    cv.notify_all();
}

void service::impl::accept_loop() {
    std::vector<std::shared_ptr<connection>> idle;
    std::vector<pollfd> fds;
    clock_type::time_point accept_paused_until{};
    while (!stop.load()) {
        auto now = clock_type::now();
        {
            std::lock_guard<std::mutex> lk(mu);
            for (auto& c : returned) {
                // The idle time starts anew here, so a kept-alive connection has the full time-out
                // for its next request to begin.
                c->idle_deadline = now + timeout;
                idle.push_back(std::move(c));
            }
            returned.clear();
        }
        bool accepting = now >= accept_paused_until;
        fds.clear();
        fds.push_back({wake_r, POLLIN, 0});
        fds.push_back({note_r, POLLIN, 0});
        // poll() skips an entry with a negative descriptor. During a pause the listener's place is
        // kept this way, so that idle[i] stays at fds[i + 3], behind the three fixed entries.
        fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
        clock_type::time_point next = now + std::chrono::seconds(60);
        if (!accepting) next = std::min(next, accept_paused_until);
        for (auto& c : idle) {
            fds.push_back({c->fd, POLLIN, 0});
            next = std::min(next, c->idle_deadline);
        }
        int n = ::poll(fds.data(), fds.size(), ms_until(next));
        if (n < 0 && errno != EINTR) {
            WEB_LOG_ERROR(kModule) << "poll failed: " << std::strerror(errno) << "; retrying";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (stop.load()) break;
        // Interrupted or early with nothing due: start over. When the time is up without an event,
        // the code below still runs, to close expired connections.
        if (n <= 0 && ms_until(next) > 0) continue;
        if (fds[1].revents & POLLIN) {
            char buf[256];
            // The number of bytes means nothing, as the top of the loop takes the whole `returned`
            // list. The pipe is emptied because a byte left in it would make the next poll()
            // return at once.
            while (::read(note_r, buf, sizeof buf) > 0) {
            }
        }
        now = clock_type::now();
        std::vector<std::shared_ptr<connection>> still_idle;
        std::vector<std::shared_ptr<connection>> to_serve;
        for (std::size_t i = 0; i < idle.size(); ++i) {
            short ev = fds[i + 3].revents;
            // Readable comes before hang-up: a client that sent its request and then went on to
            // close its side may show both, and its bytes are still read.
            if (ev & POLLIN) {
                to_serve.push_back(std::move(idle[i]));
            } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
                // peer gone: idle[i] closes when dropped
            } else if (now >= idle[i]->idle_deadline) {
                WEB_LOG_DEBUG(kModule) << "closing idle connection from " << idle[i]->remote;
            } else {
                still_idle.push_back(std::move(idle[i]));
            }
        }
        // New connections join the list only after this swap, because fds was built from the old
        // list and idle[i] must match fds[i + 3] up to here.
        idle.swap(still_idle);
        if (accepting && (fds[2].revents & POLLIN)) {
            for (;;) {
                sockaddr_storage a{};
                socklen_t len = sizeof a;
                int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        WEB_LOG_ERROR(kModule) << "cannot accept connections: " << std::strerror(errno)
                                               << "; pausing new connections for 100 ms";
                        // The listener stays readable while descriptors are short, so without a
                        // pause poll() would return at once and the loop would spin; new clients
                        // wait in the kernel's backlog meanwhile.
                        accept_paused_until = clock_type::now() + std::chrono::milliseconds(100);
                    }
                    break;
                }
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto c = std::make_shared<connection>(fd, peer_text(a));
                c->idle_deadline = clock_type::now() + timeout;
                idle.push_back(std::move(c));
            }
        }
        if (!to_serve.empty()) {
            {
                std::lock_guard<std::mutex> lk(mu);
                for (auto& c : to_serve) ready.push_back(std::move(c));
            }
            // The elements were moved from, but to_serve keeps its size. One woken worker is
            // enough for one connection.
            if (to_serve.size() == 1)
                cv.notify_one();
            else
                cv.notify_all();
        }
    }
    if (listen_fd >= 0) {
        ::close(listen_fd);
        listen_fd = -1;
    }
    idle.clear();
    close_all_waiting();
}

void service::impl::worker_loop() {
    for (;;) {
        std::shared_ptr<connection> c;
        {
            std::unique_lock<std::mutex> lk(mu);
            // `stop` ends the wait even with connections queued, so these are not served after a
            // shutdown; close_all_waiting() drops them.
            cv.wait(lk, [this] { return stop.load() || !ready.empty(); });
            if (stop.load()) return;
            c = std::move(ready.front());
            ready.pop_front();
        }
        try {
            serve(c);
        } catch (...) {
            // An exception that left the thread function would end the process; here it costs one
            // connection and the worker goes on.
            WEB_LOG_ERROR(kModule) << "unexpected failure serving " << c->remote << "; connection closed";
            c->close();
        }
    }
}

void service::impl::refuse(const std::shared_ptr<connection>& c, int code, const char* title) {
    http::response r;
    set_error_page(r, code, title);
    if (!c->send_all(wire_text(r, false, false), clock_type::now() + timeout)) {
        c->close();
        return;
    }
    // The client may still be sending the request we refuse; closing with unread bytes would reset the
    // connection and the client could lose the answer. Read and drop for a short while first.
    ::shutdown(c->fd, SHUT_WR);
    // The waits below stop at the smaller of the two: with a time-out of 30 s that is 5 s, with 2
    // s it is 2 s. A shutdown ends them too, through wake_r.
    auto until = clock_type::now() + std::min<clock_type::duration>(timeout, std::chrono::seconds(5));
    char buf[16384];
    for (;;) {
        ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_fd(c->fd, POLLIN, wake_r, until) != wait_result::ready)
            break;
    }
    c->close();
}

void service::impl::serve(const std::shared_ptr<connection>& c) {
    for (;;) {
        // Each request gets a new deadline and a new parser, while c->buffer carries over from the
        // one before.
        deadline_stream s(c->fd, wake_r, clock_type::now() + timeout);
        bhttp::request_parser<bhttp::string_body> p;
        // Going over a limit comes back as header_limit or body_limit, which the error branch
        // below turns into 431 and 413.
        p.header_limit(64 * 1024);
        p.body_limit(static_cast<std::uint64_t>(opt.content_length_limit));
        error_code ec;
        // The header is read alone first, so that a target that is too long is refused, and an
        // expected 100 Continue sent, before the body is read.
        bhttp::read_header(s, c->buffer, p, ec);
        if (!ec && p.get().target().size() > kMaxTarget) {
            // Routes are regular expressions over the path; a bounded path keeps their matching bounded too.
            WEB_LOG_WARNING(kModule) << "request target from " << c->remote << " is longer than " << kMaxTarget
                                     << " bytes; answering 414";
            refuse(c, 414, "URI Too Long");
            return;
        }
        if (!ec && !p.is_done()) {
            // Such a client may hold its body back until this interim answer arrives; without it
            // the read below could wait until the deadline.
            if (beast::iequals(p.get()[bhttp::field::expect], "100-continue")) {
                if (!c->send_all("HTTP/1.1 100 Continue\r\n\r\n", clock_type::now() + timeout)) {
                    c->close();
                    return;
                }
            }
            bhttp::read(s, c->buffer, p, ec);
        }
        if (ec) {
            if (ec == bhttp::error::body_limit) {
                WEB_LOG_WARNING(kModule) << "request body from " << c->remote << " is larger than "
                                         << opt.content_length_limit << " bytes; answering 413";
                refuse(c, 413, "Request Entity Too Large");
            } else if (ec == bhttp::error::header_limit) {
                WEB_LOG_WARNING(kModule) << "request header from " << c->remote << " is too large; answering 431";
                refuse(c, 431, "Request Header Fields Too Large");
            } else if (ec == beast::error::timeout) {
                // got_some() is false when no byte of a request was parsed, so only a request
                // broken off halfway is worth a line.
                if (p.got_some())
                    WEB_LOG_NOTICE(kModule) << "request from " << c->remote << " not complete within "
                                            << opt.timeout_seconds << " s; connection closed";
                c->close();
            } else if (ec == net::error::eof || ec == bhttp::error::end_of_stream ||
                       ec == net::error::operation_aborted || ec.category() == boost::system::system_category()) {
                c->close();
            } else {
                WEB_LOG_NOTICE(kModule) << "malformed request from " << c->remote << " (" << ec.message()
                                        << "); answering 400";
                refuse(c, 400, "Bad Request");
            }
            return;
        }
        bool taken_over = false;
        if (!answer_request(c, p.get(), taken_over)) {
            // A context a handler took over owns the connection now: it closes it when it completes, which
            // may be later and on another thread.
            if (!taken_over) c->close();
            return;
        }
        // The sender closes the connection itself when a send fails, and fd is then -1, so this is
        // checked before the descriptor is used again.
        if (!c->open()) return;
        // These bytes have left the socket, so poll() would not report them; with the acceptor,
        // the request would lie unseen until more data or the idle deadline came.
        if (c->buffer.size() > 0) continue;  // the client sent its next request already
        // A busy client usually sends its next request within a moment; waiting that moment here, when no
        // other connection is waiting for a worker, saves the trip through the acceptor.
        bool others_waiting;
        {
            std::lock_guard<std::mutex> lk(mu);
            others_waiting = !ready.empty();
        }
        if (!others_waiting &&
            wait_fd(c->fd, POLLIN, wake_r, clock_type::now() + std::chrono::milliseconds(2)) == wait_result::ready)
            continue;
        hand_back(c);
        return;
    }
}

bool service::impl::answer_request(const std::shared_ptr<connection>& c, bhttp::request<bhttp::string_body>& m,
                                   bool& taken_over) {
    http::header_list headers;
    for (const auto& f : m) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    std::string method(m.method_string());
    // Both flags are taken before the body is moved out of `m`. The sender captures `head` by
    // value, because it may run after this method has returned.
    bool head = m.method() == bhttp::verb::head;
    bool keep = m.keep_alive();
    std::shared_ptr<connection> conn = c;
    clock_type::duration write_limit = timeout;
    // `conn` keeps the connection object alive for as long as the sender exists. The write limit
    // counts from the moment of sending, not from the request, so a slow handler does not use it
    // up.
    http::context::sender send = [conn, write_limit, head](const http::response& r, bool keep_alive) {
        std::string wire = wire_text(r, keep_alive, head);
        if (!conn->send_all(wire, clock_type::now() + write_limit)) {
            WEB_LOG_NOTICE(kModule) << "could not send the answer to " << conn->remote
                                    << " (client gone or stalled); connection closed";
            conn->close();
            return;
        }
        if (!keep_alive) {
            ::shutdown(conn->fd, SHUT_WR);
            conn->close();
        }
    };
    auto ctx = std::make_shared<http::context>(
        http::request(method, std::string(m.target()), std::move(headers), std::move(m.body()), c->remote),
        std::move(send));
    // Logged without the query: keys travel in it.
    const std::string path = ctx->request().path_info();
    WEB_LOG_DEBUG(kModule) << method << " " << path << " from " << c->remote;

    std::unique_ptr<application> app;
    try {
        app = owner.applications_pool().acquire();
    } catch (...) {
        // The exception is thrown again inside to get at the text of a std::exception; anything
        // else keeps this default text.
        std::string what = "unknown exception";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        WEB_LOG_ERROR(kModule) << "cannot create the application for " << method << " " << path << ": " << what
                               << "; answering 500";
        set_error_page(ctx->response(), 500, "Internal Server Error");
        ctx->finish(false);
        return false;
    }

    bool failed = false;
    std::string what;
    app->assign_context(ctx);
    try {
        app->init();
        // The root path is passed as an empty text: "/" becomes "", while "/a" is passed
        // unchanged.
        app->main(path == "/" ? std::string() : path);
    } catch (const std::exception& e) {
        failed = true;
        what = e.what();
    } catch (const common::except::ExceptionHTTP& e) {
        failed = true;
        what = e.what();
    } catch (const common::except::Exception& e) {
        failed = true;
        what = e.what();
    } catch (...) {
        failed = true;
        what = "exception of unknown type";
    }
    // The application is cleaned up and put back after a failure too. An exception from clear() is
    // dropped, so that the code below still gets to finish the answer.
    try {
        app->clear();
    } catch (...) {
    }
    // Detached before release(), since another worker can take the application as soon as it is in
    // the pool and must not find this request's context in it.
    app->assign_context(nullptr);
    owner.applications_pool().release(std::move(app));

    if (failed) {
        // Asked before finish() below, since a handler may have completed the context and then
        // thrown; in that case no error page is set.
        bool sent = ctx->completed();
        WEB_LOG_ERROR(kModule) << "handler of " << method << " " << path << " failed: " << what
                               << (sent ? "; the answer had been sent already" : "; answering 500");
        if (!sent) set_error_page(ctx->response(), 500, "Internal Server Error");
        ctx->finish(false);
        return false;
    }
    if (ctx->released()) {  // its owner completes it; this worker is done with the connection
        taken_over = true;
        return false;
    }
    // `stop` is read after the handler has run, so a shutdown during the handler makes this answer
    // the connection's last.
    bool again = keep && !stop.load();
    if (!ctx->finish(again)) return false;
    return again;
}

service::service(int argc, char** argv) : settings_(load_configuration(argc, argv)) { init(); }

service::service(nlohmann::json settings) : settings_(std::move(settings)) {
    // Null counts as no settings at all, so the defaults apply; other values that are not objects
    // throw.
    if (settings_.is_null()) settings_ = nlohmann::json::object();
    if (!settings_.is_object()) throw std::invalid_argument("service settings must be one JSON object");
    init();
}

// The options are checked before the logger, the pool and the pipes are set up, so a bad value
// throws early. impl comes last because it copies options_.
void service::init() {
    options_.ip = setting_text(settings_, "service.ip", "0.0.0.0");
    options_.port = static_cast<int>(setting_int(settings_, "service.port", 8080, 0, 65535));
    unsigned hw = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown, which is taken as 1. With 8
    // hardware threads the default is 40 workers.
    long def_workers = 5L * (hw ? hw : 1);
    options_.worker_threads = static_cast<int>(setting_int(settings_, "service.worker_threads", def_workers, 1, 10000));
    options_.timeout_seconds = setting_number(settings_, "http.timeout", 30, 0.001, 86400.0 * 365);
    // In KiB, as the configuration files of CppCMS services have it.
    options_.content_length_limit =
        static_cast<std::size_t>(setting_int(settings_, "security.content_length_limit", 1024, 0, 1L << 30)) * 1024;
    configure_logging(settings_);
    pool_.reset(new web::applications_pool(*this));
    impl_.reset(new impl(*this, options_));
}

service::~service() {
    shutdown();
    // The threads are swapped out and joined without the mutex, because a worker needs it to leave
    // its wait.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        workers.swap(impl_->workers);
    }
    impl_->cv.notify_all();
    for (auto& t : workers)
        if (t.joinable()) t.join();
    // Comes after the joins, since a worker could otherwise release an application into the pool
    // once it was emptied. The applications go while the service they were made with still exists.
    pool_->clear();
}

void service::listen() {
    // Does nothing when the socket is open already, so a caller may use listen() first to learn
    // port() and then call run().
    if (impl_->listen_fd < 0) impl_->listen_now();
}

int service::port() const { return impl_->bound_port; }

void service::run() {
    // `stop` is never set back, so a service that was shut down, even before run(), does not start
    // again.
    if (impl_->stop.load()) return;
    // Comes before the workers: if the address cannot be used, it throws while no thread has been
    // started.
    listen();
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        if (!impl_->started) {
            impl_->started = true;
            for (int i = 0; i < options_.worker_threads; ++i) impl_->workers.emplace_back([this] { impl_->worker_loop(); });
        }
    }
    WEB_LOG_INFO(kModule) << "listening on " << options_.ip << ":" << impl_->bound_port << " with "
                          << options_.worker_threads << " worker threads";
    impl_->accept_loop();
    WEB_LOG_INFO(kModule) << "stopped listening on " << options_.ip << ":" << impl_->bound_port;
}

// Takes no lock, calls only write() and leaves errno as it found it, as a function called from a
// signal handler has to.
void service::shutdown() noexcept {
    if (!impl_) return;
    int saved = errno;
    // Set before the byte is written, so a thread woken by the pipe finds `stop` true.
    impl_->stop.store(true);
    char b = 1;
    // When repeated calls have filled the pipe this write fails at once, which does no harm: the
    // pipe is readable already.
    ssize_t n = ::write(impl_->wake_w, &b, 1);
    (void)n;
    errno = saved;
}

}  // namespace web
