// Conformance against libgrpc++ (generic byte-buffer stubs and services): our client
// against its server, and its client against our server, on loopback h2c.
#include <atomic>
#include <future>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client_conformance.h"
#include "net/tls.h"
#include "rpc_test_support.h"
#include "support/test_certs.h"

namespace vorn::rpc {
namespace {
using namespace std::chrono_literals;
using test::bytes_of;
using test::text_of;

// Runs our client and server against libgrpc++ in both directions, first in clear text and then
// over TLS. As server, the peer creates one reactor per call, which picks its behaviour from the
// method path and adds cancellations to a counter owned by the service. As client, a small wrapper
// starts one completion-queue operation at a time and blocks until it is done. The cases of the
// large client test share one server and one channel, so the case that drops the connections comes
// last.
constexpr std::size_t kLimit = 64 << 10;

grpc::ByteBuffer to_buffer(std::string_view s) {
  // This Slice constructor copies the bytes, so the view may end before the buffer is sent.
  grpc::Slice slice(s.data(), s.size());
  return grpc::ByteBuffer(&slice, 1);
}
// A message can arrive split over several slices; they are joined in order, and a buffer without
// slices gives an empty string.
std::string from_buffer(const grpc::ByteBuffer& b) {
  std::vector<grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The libgrpc++ peer's methods, the same shapes as our own test server's.
class PeerReactor : public grpc::ServerGenericBidiReactor {
 public:
  // The callback API lets a reactor start operations or finish in its constructor; the library
  // holds them until the reactor is bound to the call.
  PeerReactor(grpc::GenericCallbackServerContext* ctx, std::atomic<int>* cancels) : ctx_(ctx), cancels_(cancels) {
    method_ = ctx->method();
    static const char* known[] = {"/t.S/Echo", "/t.S/Count", "/t.S/Bidi", "/t.S/Fail", "/t.S/Hang", "/t.S/Abort"};
    if (std::find(std::begin(known), std::end(known), method_) == std::end(known)) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    // Initial metadata leaves with the first write or the finish, so it must be added before
    // either starts. The value is binary and not NUL-terminated, so it is copied by length.
    for (const auto& [k, v] : ctx->client_metadata())
      if (k == "x-bin-bin") ctx->AddInitialMetadata("x-echo-bin", std::string(v.data(), v.size()));
    ctx->AddInitialMetadata("x-initial", "i");
    if (method_ == "/t.S/Hang") return;  // waits for OnCancel
    StartRead(&req_);
  }
  // A false ok means that no further message will come. For Bidi that is the normal end of the
  // client's stream. The other methods read just once, so for them it means the call ended without
  // a request.
  void OnReadDone(bool ok) override {
    if (!ok) {
      finish(method_ == "/t.S/Bidi" ? grpc::Status::OK : grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    std::string text = from_buffer(req_);
    if (method_ == "/t.S/Echo") {
      // Trailers go out with the status, so this has to come before the combined write and finish
      // below.
      ctx_->AddTrailingMetadata("x-trailing", "t");
      resp_ = req_;
      StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
      // The write above already carries the status, so the flag is set here to make a later
      // finish() do nothing.
      finished_ = true;
    } else if (method_ == "/t.S/Count") {
      remaining_ = std::stoi(text);
      next_count();
    } else if (method_ == "/t.S/Bidi") {
      // Bidi works in lockstep: this write's completion starts the next read, so resp_ is not
      // replaced while it is still being sent.
      resp_ = req_;
      StartWrite(&resp_);
    } else if (method_ == "/t.S/Fail") {
      // Only the first space splits the request, so the message may hold spaces itself: "8 fail 8"
      // has sp = 1 and gives code 8 with the message "fail 8".
      auto sp = text.find(' ');
      finish(grpc::Status(static_cast<grpc::StatusCode>(std::stoi(text.substr(0, sp))), text.substr(sp + 1)));
    } else if (method_ == "/t.S/Abort") {
      // No finish here: the cancellation brings OnCancel, which counts it and ends the call.
      ctx_->TryCancel();
    }
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return finish(grpc::Status::CANCELLED);
    if (method_ == "/t.S/Count") next_count();
    if (method_ == "/t.S/Bidi") StartRead(&req_);
  }
  void OnCancel() override {
    cancels_->fetch_add(1);
    finish(grpc::Status::CANCELLED);
  }
  // The library makes no further callback after OnDone, so this is where the object from
  // CreateReactor's new can be freed.
  void OnDone() override { delete this; }

 private:
  // Sends one number per call and is called again from OnWriteDone, since only one write may be
  // outstanding. remaining_ holds the total and does not shrink; sent_ climbs to it. A request of
  // "3" sends "0", "1" and "2", then finishes with OK; "0" finishes at once.
  void next_count() {
    if (sent_ == remaining_) return finish(grpc::Status::OK);
    resp_ = to_buffer(std::to_string(sent_++));
    StartWrite(&resp_);
  }
  // The library accepts one Finish per call, yet both a completed operation and OnCancel can lead
  // here; once the flag is set, later calls return without effect.
  void finish(const grpc::Status& s) {
    if (finished_) return;
    finished_ = true;
    Finish(s);
  }
  grpc::GenericCallbackServerContext* ctx_;
  std::atomic<int>* cancels_;
  std::string method_;
  // Reads and writes go on after the method that started them has returned, so their buffers must
  // be members and not locals.
  grpc::ByteBuffer req_, resp_;
  int remaining_ = 0, sent_ = 0;
  bool finished_ = false;
};

class PeerService : public grpc::CallbackGenericService {
 public:
  std::atomic<int> cancels{0};
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new PeerReactor(ctx, &cancels);
  }
};

struct GrpcppServer {
  // Declared before the server so that it is destroyed after it: reactors hold a pointer to the
  // service's counter.
  PeerService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  GrpcppServer() {
    grpc::ServerBuilder b;
    // Port 0 lets the OS choose. BuildAndStart writes the chosen port through the pointer, so port
    // has to outlive that call; it stays 0 if binding fails.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service);
    b.SetMaxReceiveMessageSize(kLimit);
    server = b.BuildAndStart();
  }
  ~GrpcppServer() {
    // A deadline of now cancels calls still running instead of waiting for them, so a Hang call
    // cannot hold up the destructor.
    if (server) server->Shutdown(std::chrono::system_clock::now());
  }
};

TEST(GrpcppInterop, OurClientAgainstTheirServer) {
  GrpcppServer peer;
  ASSERT_GT(peer.port, 0);
  test::run_client_conformance(
      static_cast<std::uint16_t>(peer.port), kLimit, [&] { return peer.service.cancels.load(); },
      [&] { std::thread([&] { peer.server->Shutdown(std::chrono::system_clock::now()); }).join(); });
}

// A blocking helper over the completion-queue API of the generic stub.
struct CqCall {
  // Declared first and so destroyed last, after the call and its context.
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw;
  // Only one operation is outstanding at a time, so the next event must belong to it and the tag
  // needs no check. False means that the operation failed or the queue was shut down. There is no
  // time limit here.
  bool wait() {
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) return false;
    return ok;
  }
  // The result of the start is dropped; a call that failed to start shows it in later reads and in
  // the status from finish().
  CqCall(grpc::GenericStub& stub, const std::string& method) {
    rw = stub.PrepareCall(&ctx, method, &cq);
    rw->StartCall(this);
    wait();
  }
  bool write(std::string_view s) {
    auto b = to_buffer(s);
    rw->Write(b, this);
    return wait();
  }
  void writes_done() {
    rw->WritesDone(this);
    wait();
  }
  // Empty when the server has ended its stream and also when the call broke; finish() tells which.
  std::optional<std::string> read() {
    grpc::ByteBuffer b;
    rw->Read(&b, this);
    if (!wait()) return std::nullopt;
    return from_buffer(b);
  }
  grpc::Status finish() {
    grpc::Status s;
    rw->Finish(&s, this);
    wait();
    return s;
  }
  // A completion queue must be shut down and drained before it is destroyed.
  ~CqCall() {
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }
};

TEST(GrpcppInterop, TheirClientAgainstOurServer) {
  test::OurServer ours(kLimit);
  ASSERT_NE(ours.port, 0);
  grpc::ChannelArguments args;
  // 16 MiB is far above kLimit (64 KiB), so a size refusal below comes from our server and not
  // from this client.
  args.SetMaxReceiveMessageSize(16 << 20);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ours.port),
                                           grpc::InsecureChannelCredentials(), args);
  grpc::GenericStub stub(channel);

  {  // unary with metadata both ways
    // Spelled out without CqCall, whose constructor starts the call at once: metadata has to be on
    // the context before StartCall. The deadline, compression and refusal cases below do the same
    // for that reason.
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    // The length is explicit because the second byte is NUL, where a plain literal would be cut
    // off.
    std::string binary("\x01\x00\xfe", 3);
    ctx.AddMetadata("x-bin-bin", binary);
    auto rw = stub.PrepareCall(&ctx, "/t.S/Echo", &cq);
    void* tag;
    bool ok;
    rw->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    auto b = to_buffer("hello");
    // WriteLast also closes the client's side, so no WritesDone follows.
    rw->WriteLast(b, grpc::WriteOptions(), reinterpret_cast<void*>(2));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    grpc::ByteBuffer resp;
    rw->Read(&resp, reinterpret_cast<void*>(3));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    EXPECT_EQ(from_buffer(resp), "hello");
    grpc::Status s;
    rw->Finish(&s, reinterpret_cast<void*>(4));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    EXPECT_TRUE(s.ok()) << s.error_message();
    // Looked up after Finish, because trailing metadata is available only then.
    auto echoed = ctx.GetServerInitialMetadata().find("x-echo-bin");
    ASSERT_NE(echoed, ctx.GetServerInitialMetadata().end());
    EXPECT_EQ(std::string(echoed->second.data(), echoed->second.size()), binary);
    EXPECT_NE(ctx.GetServerTrailingMetadata().find("x-trailing"), ctx.GetServerTrailingMetadata().end());
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  {  // server streaming
    CqCall c(stub, "/t.S/Count");
    c.write("100");
    c.writes_done();
    // n is both the counter and the expected text, so a lost, repeated or reordered message fails
    // the comparison.
    int n = 0;
    while (auto m = c.read()) EXPECT_EQ(*m, std::to_string(n++));
    EXPECT_EQ(n, 100);
    EXPECT_TRUE(c.finish().ok());
  }
  {  // bidi
    CqCall c(stub, "/t.S/Bidi");
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(c.write("q" + std::to_string(i)));
      EXPECT_EQ(c.read().value_or(""), "q" + std::to_string(i));
    }
    c.writes_done();
    EXPECT_FALSE(c.read().has_value());
    EXPECT_TRUE(c.finish().ok());
  }
  for (int code : {1, 2, 4, 8, 10, 12, 15, 16}) {  // status codes and messages
    // The percent sign and the three UTF-8 bytes at the end must be percent-encoded in the
    // grpc-message header, so this checks that encoding and decoding agree.
    std::string msg = "fail " + std::to_string(code) + " 100% \xe2\x9c\x93";
    CqCall c(stub, "/t.S/Fail");
    c.write(std::to_string(code) + " " + msg);
    c.writes_done();
    c.read();
    auto s = c.finish();
    EXPECT_EQ(static_cast<int>(s.error_code()), code);
    EXPECT_EQ(s.error_message(), msg);
  }
  {  // deadline exceeded
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 150ms);
    auto rw = stub.PrepareCall(&ctx, "/t.S/Hang", &cq);
    void* tag;
    bool ok;
    rw->StartCall(nullptr);
    cq.Next(&tag, &ok);
    grpc::Status s;
    // Completes once the call has a status, here when the 150 ms run out.
    rw->Finish(&s, nullptr);
    cq.Next(&tag, &ok);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  {  // their cancel reaches our handler
    // Earlier cases share this counter, so the check compares with a snapshot and not with zero.
    int before = ours.cancels.load();
    CqCall c(stub, "/t.S/Hang");
    std::this_thread::sleep_for(50ms);
    c.ctx.TryCancel();
    EXPECT_EQ(c.finish().error_code(), grpc::StatusCode::CANCELLED);
    // The client has its status before our server need have seen the reset, so this polls for up
    // to 100 times 10 ms, about one second.
    for (int i = 0; i < 100 && ours.cancels.load() == before + 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(ours.cancels.load(), before);
  }
  {  // our server cancels
    CqCall c(stub, "/t.S/Abort");
    // The results of this write and of the read are not checked, since the server's cancel may
    // overtake them; only the status counts.
    c.write("x");
    c.read();
    EXPECT_EQ(c.finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  {  // near and over our receive limit
    CqCall c(stub, "/t.S/Echo");
    // The limit is inclusive and applies to the message itself: 65536 bytes are echoed, 65537 are
    // refused.
    c.write(std::string(kLimit, 'n'));
    c.writes_done();
    EXPECT_EQ(c.read().value_or("").size(), kLimit);
    EXPECT_TRUE(c.finish().ok());
    CqCall d(stub, "/t.S/Echo");
    d.write(std::string(kLimit + 1, 'o'));
    d.writes_done();
    d.read();
    auto s = d.finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << s.error_message();
  }
  {  // a compressed request: we offer no encoding, so the call is UNIMPLEMENTED
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    auto rw = stub.PrepareCall(&ctx, "/t.S/Echo", &cq);
    void* tag;
    bool ok;
    rw->StartCall(nullptr);
    cq.Next(&tag, &ok);
    // A thousand equal bytes shrink under gzip, so the message does go out compressed.
    auto b = to_buffer(std::string(1000, 'z'));
    rw->WriteLast(b, grpc::WriteOptions(), nullptr);
    cq.Next(&tag, &ok);
    grpc::Status s;
    rw->Finish(&s, nullptr);
    cq.Next(&tag, &ok);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  for (auto [deny, code] : {std::pair{"401", grpc::StatusCode::UNAUTHENTICATED},
                            std::pair{"403", grpc::StatusCode::PERMISSION_DENIED}}) {  // layer refusals
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    // The header's value selects the refusal. No message is written: the status must arrive from
    // the request headers alone.
    ctx.AddMetadata("x-deny", deny);
    auto rw = stub.PrepareCall(&ctx, "/t.S/Echo", &cq);
    void* tag;
    bool ok;
    rw->StartCall(nullptr);
    cq.Next(&tag, &ok);
    grpc::Status s;
    rw->Finish(&s, nullptr);
    cq.Next(&tag, &ok);
    EXPECT_EQ(s.error_code(), code) << deny << " " << s.error_message();
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
  {  // unknown path
    CqCall c(stub, "/t.S/Nope");
    c.write("x");
    c.writes_done();
    EXPECT_FALSE(c.read().has_value());
    EXPECT_EQ(c.finish().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {  // 100 concurrent streams on the one connection
    std::vector<std::unique_ptr<CqCall>> calls;
    // Held by pointer because a CqCall cannot be moved: its own address is the tag of its
    // operations.
    for (int i = 0; i < 100; ++i) calls.push_back(std::make_unique<CqCall>(stub, "/t.S/Bidi"));
    // Every call is open and written before the first is read, so all 100 streams exist at the
    // same time.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(calls[i]->write("s" + std::to_string(i)));
    int good = 0;
    for (int i = 0; i < 100; ++i) {
      good += calls[i]->read().value_or("") == "s" + std::to_string(i);
      calls[i]->writes_done();
      EXPECT_TRUE(calls[i]->finish().ok());
    }
    EXPECT_EQ(good, 100);
  }
  {  // abrupt disconnect mid-stream
    CqCall c(stub, "/t.S/Bidi");
    ASSERT_TRUE(c.write("a"));
    // The finished round trip shows that the stream is established on both sides before the
    // connection is cut.
    EXPECT_TRUE(c.read().has_value());
    ours.drop_connections();
    EXPECT_FALSE(c.read().has_value());
    auto s = c.finish();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  }
}

// TLS both ways: certificates from a CA made here, ALPN h2, and each TLS version our
// contexts can be pinned to.
TEST(GrpcppInterop, OurTlsClientAgainstTheirTlsServer) {
  vorn::test::TestCa ca;
  auto leaf = ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  PeerService service;
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({leaf.key, leaf.cert});
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
  b.RegisterCallbackGenericService(&service);
  auto server = b.BuildAndStart();
  ASSERT_GT(port, 0);
  // The server stays up for both rounds; only the client's context is pinned, so each round must
  // negotiate that version.
  for (auto version : {net::TlsVersion::Tls13, net::TlsVersion::Tls12}) {
    net::TlsClientOptions o;
    o.version = version;
    o.roots.certs = net::pem_certificates(ca.cert_pem()).value();
    auto ctx = net::TlsClientContext::create(std::move(o));
    ASSERT_TRUE(ctx.has_value());
    asio::io_context io;
    std::string alpn;
    // TCP dials the address while TLS uses the name "localhost", which the leaf certificate
    // carries.
    net::Connector tls = net::tls_connector(net::tcp_connector("127.0.0.1", static_cast<std::uint16_t>(port)), *ctx,
                                            "localhost", std::vector<std::string>{"h2"});
    // Wraps the TLS connector to note the negotiated protocol, which stays empty if no connection
    // succeeds and then fails the check after the run.
    net::Connector seen = [&, tls](asio::any_io_executor ex) -> asio::awaitable<net::ConnectResult> {
      auto s = co_await tls(ex);
      if (s) alpn = s->info().alpn;
      co_return s;
    };
    test::run_test(io, [&]() -> asio::awaitable<void> {
      Channel ch(io.get_executor(), seen);
      auto r = co_await ch.unary("/t.S/Echo", bytes_of("over tls"));
      EXPECT_TRUE(r.status.is_ok()) << r.status.display();
      EXPECT_EQ(text_of(r.response), "over tls");
      auto bidi = co_await ch.start_call("/t.S/Bidi");
      // The ASSERT macros use a plain return, which a coroutine may not contain, hence an EXPECT
      // followed by co_return.
      EXPECT_TRUE(bidi.has_value());
      if (!bidi) co_return;
      for (int i = 0; i < 50; ++i) {
        co_await bidi->write(Bytes(1024, static_cast<std::uint8_t>(i)));
        auto m = co_await bidi->read();
        EXPECT_TRUE(m && m->size() == 1024 && (*m)[0] == static_cast<std::uint8_t>(i));
      }
      bidi->writes_done();
      EXPECT_TRUE((co_await bidi->finish()).is_ok());
    });
    EXPECT_EQ(alpn, "h2");
  }
  server->Shutdown(std::chrono::system_clock::now());
}

TEST(GrpcppInterop, TheirTlsClientAgainstOurTlsServer) {
  vorn::test::TestCa ca;
  auto leaf = ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  auto identity = net::CertResolver::from_pem(leaf.key, leaf.cert);
  ASSERT_TRUE(identity.has_value());
  auto ctx = net::TlsServerContext::create({.version = net::TlsVersion::Tls13, .identity = *identity});
  ASSERT_TRUE(ctx.has_value());
  asio::io_context io;
  ServerOptions opts;
  opts.tls = *ctx;
  Server server(io.get_executor(), opts);
  server.add_method("/t.S/Echo", test::echo_one);
  server.add_method("/t.S/Bidi", test::echo_each);
  auto ep = server.listen(test::loopback());
  ASSERT_TRUE(ep);
  std::thread t([&] {
    // Keeps run() from returning whenever the server has nothing pending.
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ca.cert_pem();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ep->port()), grpc::SslCredentials(ssl), args);
  grpc::GenericStub stub(channel);
  {
    CqCall call(stub, "/t.S/Echo");
    EXPECT_TRUE(call.write("their tls"));
    call.writes_done();
    EXPECT_EQ(call.read().value_or("<none>"), "their tls");
    EXPECT_TRUE(call.finish().ok());
  }
  {
    CqCall call(stub, "/t.S/Bidi");
    for (int i = 0; i < 50; ++i) {
      // The letter changes with each round and wraps after 26, so i = 27 sends 'b' again; an echo
      // of the previous message would not match.
      std::string m(1024, static_cast<char>('a' + i % 26));
      EXPECT_TRUE(call.write(m));
      EXPECT_EQ(call.read().value_or(""), m);
    }
    call.writes_done();
    EXPECT_TRUE(call.finish().ok());
  }
  asio::post(io, [&] { server.abort(); });
  io.stop();
  t.join();
}

}  // namespace
}  // namespace vorn::rpc
