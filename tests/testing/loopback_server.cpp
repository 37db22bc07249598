/*
 * Builds the loopback test server. For HTTPS it first makes a fresh P-256 key and a self-signed
 * certificate, writes the certificate as a PEM file for clients to trust, and hands both to the
 * server library. A pre-routing hook logs every request under the mutex before normal routing
 * runs. start() binds an ephemeral port, runs the accept loop on its own thread and waits until
 * that loop is running. The destructor stops the loop and joins the thread.
 */
#include "testing/loopback_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace corvix::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, which is what a self-signed certificate
  // needs. X509_add_ext stores a copy of the extension, so the local one is freed afterwards.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate naming every host; being its own issuer, it is
// also the one authority a client must trust.
std::pair<std::unique_ptr<EVP_PKEY, KeyFree>, std::unique_ptr<X509, CertFree>> make_certificate(
    const std::vector<std::string>& hosts) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::time(nullptr)));
  // The certificate is valid from one hour before now until one day after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The first host becomes the common name. The constructor only calls this function with a
  // non-empty list.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(hosts[0].c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string alt;
  // For {"a.test", "b.test"} this builds "DNS:a.test,DNS:b.test".
  for (const auto& h : hosts) alt += (alt.empty() ? "DNS:" : ",DNS:") + h;
  add_extension(cert.get(), NID_subject_alt_name, alt);
  // CA:TRUE lets a client use this same certificate as its trust anchor.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");
  return {std::move(key), std::move(cert)};
}

}  // namespace

LoopbackServer::LoopbackServer(std::vector<std::string> tls_host_names) {
  if (tls_host_names.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto [key, cert] = make_certificate(tls_host_names);
    FILE* out = std::fopen(ca_file().c_str(), "w");
    check(out != nullptr, "ca file");
    PEM_write_X509(out, cert.get());
    std::fclose(out);
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  }
  // Replies go out in several writes; without this each waits for the
  // client's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req.get_header_value("Host") + " " + req.path);
    // Returning Unhandled lets routing continue to the handlers registered through http().
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackServer::~LoopbackServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("loopback server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::connect_to(const std::string& host, int port) const {
  return host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

NoProxy::NoProxy() = default;

}  // namespace corvix::testing
