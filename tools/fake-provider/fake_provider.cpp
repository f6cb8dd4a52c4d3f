#include "fake_provider.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fake_provider {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string find_param(const std::string& pairs, const std::string& name) {
    size_t start = 0;
    while (start <= pairs.size()) {
        size_t end = pairs.find('&', start);
        if (end == std::string::npos) end = pairs.size();
        const std::string pair = pairs.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (decode(pair.substr(0, eq)) == name) return eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
        start = end + 1;
    }
    return "";
}

// A fresh EC key and a self-signed certificate for 127.0.0.1, valid from an hour ago for a day.
struct certificate {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, &X509_free};
    std::string pem;
};

certificate make_certificate() {
    certificate c;
    c.key.reset(EVP_EC_gen("P-256"));
    c.cert.reset(X509_new());
    if (!c.key || !c.cert) throw std::runtime_error("fake-provider: cannot create a key or a certificate");
    X509* x = c.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::chrono::steady_clock::now().time_since_epoch().count() & 0x7fffffff));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, c.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (san == nullptr) throw std::runtime_error("fake-provider: cannot make subjectAltName");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    if (X509_sign(x, c.key.get(), EVP_sha256()) == 0) throw std::runtime_error("fake-provider: cannot sign");

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) throw std::runtime_error("fake-provider: cannot write PEM");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    c.pem.assign(data, static_cast<size_t>(len));
    return c;
}

}  // namespace

std::string recorded_request::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return "";
}

bool recorded_request::has_header(const std::string& name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return true;
    }
    return false;
}

std::string recorded_request::query_param(const std::string& name) const { return find_param(query, name); }

std::string recorded_request::form_param(const std::string& name) const { return find_param(body, name); }

reply reply::redirect(int status, const std::string& location) {
    reply r;
    r.status = status;
    r.body = "";
    r.content_type = "text/plain";
    r.headers.push_back({"Location", location});
    return r;
}

namespace {

// What the connections share: the records and the script.
struct shared_state {
    mutable std::mutex lock;
    mutable std::condition_variable recorded;
    std::vector<recorded_request> requests;
    std::deque<reply> queue;
    std::map<std::string, reply> routes;
    std::function<reply(const recorded_request&)> handler;
    reply fallback;

    reply answer_for(const recorded_request& req) {
        std::function<reply(const recorded_request&)> fn;
        {
            std::lock_guard<std::mutex> guard(lock);
            requests.push_back(req);
            recorded.notify_all();
            if (!queue.empty()) {
                reply r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
            auto it = routes.find(req.path);
            if (it != routes.end()) return it->second;
            if (!handler) return fallback;
            fn = handler;
        }
        return fn(req);  // outside the lock, so a handler may script the server
    }
};

}  // namespace

namespace {

// One client connection: reads requests one after another (keep-alive) and answers each.
template <typename Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
public:
    session(Stream stream, shared_state& owner) : stream_(std::move(stream)), owner_(owner),
                                                  timer_(stream_.get_executor()) {}

    void start() { read_header(); }

    Stream& stream() { return stream_; }

    void read_header() {
        parser_.emplace();
        parser_->body_limit(64u * 1024u * 1024u);
        auto self = this->shared_from_this();
        http::async_read_header(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
            if (ec) return self->close();
            auto& req = self->parser_->get();
            if (iequals(std::string(req[http::field::expect]), "100-continue")) {
                self->cont_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
                http::async_write(self->stream_, *self->cont_, [self](beast::error_code ec2, size_t) {
                    if (ec2) return self->close();
                    self->read_body();
                });
            } else {
                self->read_body();
            }
        });
    }

    void read_body() {
        auto self = this->shared_from_this();
        http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->handle();
        });
    }

    void handle() {
        const auto& msg = parser_->get();
        recorded_request rec;
        rec.method = std::string(msg.method_string());
        rec.target = std::string(msg.target());
        const size_t q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
        for (const auto& field : msg) {
            rec.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        rec.body = msg.body();
        keep_alive_ = msg.keep_alive();
        version_ = msg.version();

        reply r = owner_.answer_for(rec);
        auto self = this->shared_from_this();
        if (r.delay.count() > 0) {
            timer_.expires_after(r.delay);
            timer_.async_wait([self, r](beast::error_code ec) {
                if (ec) return self->close();
                self->respond(r);
            });
        } else {
            respond(r);
        }
    }

    void respond(const reply& r) {
        if (r.drop) return close();
        res_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version_);
        res_->set(http::field::server, "fake-provider");
        if (!r.content_type.empty()) res_->set(http::field::content_type, r.content_type);
        for (const auto& h : r.headers) res_->set(h.name, h.value);
        res_->body() = r.body;
        res_->keep_alive(keep_alive_);
        res_->prepare_payload();
        auto self = this->shared_from_this();
        http::async_write(stream_, *res_, [self](beast::error_code ec, size_t) {
            if (ec || !self->keep_alive_) return self->close();
            self->read_header();
        });
    }

    void close() {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

private:
    Stream stream_;
    shared_state& owner_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<http::response<http::empty_body>> cont_;
    std::shared_ptr<http::response<http::string_body>> res_;
    bool keep_alive_ = false;
    unsigned version_ = 11;
};

}  // namespace

struct server::impl : shared_state {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    certificate cert;
    std::string scheme_name = "http";
    unsigned short port = 0;
    std::thread thread;

    void accept();
};

void server::impl::accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // closed: the server is stopping
        if (tls) {
            using tls_stream = beast::ssl_stream<beast::tcp_stream>;
            auto s = std::make_shared<session<tls_stream>>(tls_stream(beast::tcp_stream(std::move(socket)), *tls),
                                                           *this);
            s->stream().async_handshake(asio::ssl::stream_base::server, [s](beast::error_code hec) {
                if (hec) return s->close();  // e.g. the client refused our certificate
                s->start();
            });
        } else {
            std::make_shared<session<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), *this)->start();
        }
        accept();
    });
}

server::server(scheme s, unsigned short port) : impl_(std::make_unique<impl>()) {
    if (s == scheme::https) {
        impl_->cert = make_certificate();
        impl_->tls.emplace(asio::ssl::context::tls_server);
        SSL_CTX* ctx = impl_->tls->native_handle();
        if (SSL_CTX_use_certificate(ctx, impl_->cert.cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, impl_->cert.key.get()) != 1) {
            throw std::runtime_error("fake-provider: cannot load the certificate into the TLS context");
        }
        impl_->scheme_name = "https";
    }
    beast::error_code ec;
    const tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(where.protocol(), ec);
    if (!ec) impl_->acceptor.bind(where, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("fake-provider: cannot listen on 127.0.0.1: " + ec.message());
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

server::~server() {
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short server::port() const { return impl_->port; }

std::string server::base_url() const {
    return impl_->scheme_name + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string server::url(const std::string& path_and_query) const { return base_url() + path_and_query; }

void server::enqueue(reply r) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->queue.push_back(std::move(r));
}

void server::on(const std::string& path, reply r) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->routes[path] = std::move(r);
}

void server::set_handler(std::function<reply(const recorded_request&)> fn) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->handler = std::move(fn);
}

void server::set_default(reply r) {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->fallback = std::move(r);
}

std::vector<recorded_request> server::requests() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->requests;
}

size_t server::request_count() const {
    std::lock_guard<std::mutex> guard(impl_->lock);
    return impl_->requests.size();
}

bool server::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(impl_->lock);
    return impl_->recorded.wait_for(guard, timeout, [this, n] { return impl_->requests.size() >= n; });
}

void server::clear_requests() {
    std::lock_guard<std::mutex> guard(impl_->lock);
    impl_->requests.clear();
}

const std::string& server::certificate_pem() const { return impl_->cert.pem; }

}  // namespace fake_provider
