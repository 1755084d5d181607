// Loopback, h2c and TLS: our client+server against a libgrpc++ client+server in one binary.
//  - bidi echo of 1 KiB messages on 1 and on 8 concurrent streams of one connection,
//    pipelined (as many writes in flight as the stream's buffer takes; libgrpc++ allows
//    one) and one message in flight (write, wait for its echo, write the next) on both
//  - unary round trips, p50/p99 latency
//  - a full TLS 1.3 handshake plus the first call on a new channel, against the bare
//    handshake (TCP connect and TLS, nothing else)
// Args: streams, tls (0/1), one in flight (0/1).
// Counters: msgs/s (benchmark rate), cpu_us_per_msg (whole-process CPU time, so both
// ends and every library thread count), p50_us / p99_us for unary. libgrpc++ runs
// twice: callback generic service, and async generic service on one polling thread.
#include <algorithm>
#include <atomic>
#include <thread>
#include <ctime>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "net/tls.h"
#include "rpc/channel.h"
#include "rpc/server.h"
#include "support/rpc_handlers.h"
#include "support/test_certs.h"

namespace {
using namespace vorn::rpc;
// Both client implementations build their payloads from this size, so the bidi and unary figures
// compare equal work.
constexpr std::size_t kMsg = 1024;
// Messages one stream carries in one benchmark iteration. With 8 streams an iteration moves 8 *
// 20000 = 160000 echoes, so the cost of opening the streams is spread thin.
constexpr int kPerStream = 20000;
constexpr int kUnaryCalls = 5000;

// CPU time of the whole process, not of the calling thread. Callers take the difference of two
// readings, so the absolute value doesn't matter.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Sorts the caller's samples in place and picks percentiles by index. With 3 iterations of 5000
// calls there are 15000 samples, so p50 is us[7500] and p99 is us[14850]. Multiplying by 99 before
// dividing keeps the integer index exact. The vector must not be empty, since even index 0 would
// then be out of range.
void report_latency(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// One CA and one certificate for "localhost" for the whole run.
struct Certs {
  // The declaration order matters: the initializers below run in this order, leaf is issued by ca,
  // and the two contexts read leaf and ca.
  vorn::test::TestCa ca;
  vorn::test::PemPair leaf = ca.issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
  std::shared_ptr<const vorn::net::TlsServerContext> server = [this] {
    return vorn::net::TlsServerContext::create(
               {.identity = vorn::net::CertResolver::from_pem(leaf.key, leaf.cert).value()})
        .value();
  }();
  std::shared_ptr<const vorn::net::TlsClientContext> client = [this] {
    vorn::net::TlsClientOptions o;
    o.roots.certs = vorn::net::pem_certificates(ca.cert_pem()).value();
    return vorn::net::TlsClientContext::create(std::move(o)).value();
  }();
};
Certs& certs() {
  // Built on the first call, and only the TLS paths call it, so a run of plaintext cases alone
  // makes no certificates.
  static Certs c;
  return c;
}

// ---- ours -------------------------------------------------------------------------

vorn::net::Connector our_connector(std::uint16_t port, bool tls) {
  auto tcp = vorn::net::tcp_connector("127.0.0.1", port);
  if (!tls) return tcp;
  return vorn::net::tls_connector(tcp, certs().client, "localhost", std::vector<std::string>{"h2"});
}

// An echo server with its own io_context and thread, so client and server work can run in
// parallel. io is declared first and is therefore destroyed last, after the server that uses its
// executor.
struct OurServer {
  asio::io_context io;
  std::optional<Server> server;
  std::uint16_t port = 0;
  std::thread thread;
  explicit OurServer(bool tls = false) {
    ServerOptions opts;
    if (tls) opts.tls = certs().server;
    server.emplace(io.get_executor(), opts);
    server->add_method("/b.S/Bidi", test::echo_each);
    server->add_method("/b.S/Unary", test::echo_one);
    // Port 0 lets the system choose a free port. The real one is read back here for the clients to
    // dial, before the thread starts.
    port = server->listen({asio::ip::make_address("127.0.0.1"), 0})->port();
    thread = std::thread([this] {
      // Without the guard, run() would return as soon as the context had nothing pending, and the
      // server would stop answering.
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~OurServer() {
    // The guard keeps run() from ending by itself, so stop() has to come before join(). Once
    // joined, no thread runs handlers while the server member is destroyed.
    io.stop();
    thread.join();
  }
};

// Runs the client coroutines on the benchmark thread, which drives io itself, while the server has
// its own thread. All streams share one Channel and so one connection. Setting up the server and
// the channel object lies outside the timed loop.
void BM_Ours_BidiEcho(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0, one_in_flight = state.range(2) != 0;
  OurServer srv(tls);
  asio::io_context io;
  Channel ch(io.get_executor(), our_connector(srv.port, tls));
  const Bytes payload(kMsg, 'x');
  double cpu = 0;
  std::int64_t msgs = 0;
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    // A plain int is enough: the coroutines that raise it and the loop that tests it run on the
    // same thread.
    int done = 0;
    for (int s = 0; s < streams; ++s) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto call = co_await ch.start_call("/b.S/Bidi");
            if (!call) co_return;
            // In the pipelined case the writer coroutine below holds the call as well as this one,
            // so the call lives until the later of the two lets go.
            auto shared = std::make_shared<ClientCall>(std::move(*call));
            if (one_in_flight) {
              for (int i = 0; i < kPerStream; ++i) {
                // The read follows the write inside one coroutine, so the next message can't leave
                // before the previous echo is back.
                if (!co_await shared->write(payload) || !co_await shared->read()) std::abort();
              }
              shared->writes_done();
              co_await shared->finish();
              ++done;
              co_return;
            }
            // Writing gets a coroutine of its own so that echoes are read while messages still go
            // out. Sending all 20000 first would leave about 20 MB of echoes with nobody reading
            // them.
            asio::co_spawn(
                io,
                [shared, &payload]() -> asio::awaitable<void> {
                  for (int i = 0; i < kPerStream; ++i)
                    if (!co_await shared->write(payload)) break;
                  shared->writes_done();
                },
                asio::detached);
            // Reads until the stream ends, which follows from writes_done() on the other side. The
            // count is then checked, so a stream that ended early can't pass as a fast one.
            int got = 0;
            while (co_await shared->read()) ++got;
            co_await shared->finish();
            if (got != kPerStream) std::abort();
            ++done;
          },
          asio::detached);
    }
    while (done < streams) io.run_one();
    cpu += process_cpu_seconds() - c0;
    // An echo counts as one message although it crosses the connection twice.
    msgs += static_cast<std::int64_t>(streams) * kPerStream;
  }
  state.SetItemsProcessed(msgs);
  // Seconds to microseconds per message: 0.8 s of CPU over 160000 messages would give 5.
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(msgs);
}

// Makes the calls strictly one after another, so a sample is one round trip and doesn't include
// waiting behind other calls. The same channel serves all iterations.
void BM_Ours_UnaryLatency(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  OurServer srv(tls);
  asio::io_context io;
  Channel ch(io.get_executor(), our_connector(srv.port, tls));
  const Bytes payload(kMsg, 'u');
  std::vector<double> us;
  double cpu = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kUnaryCalls; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto r = co_await ch.unary("/b.S/Unary", payload);
            if (!r.status.is_ok()) std::abort();
            // The elapsed time is computed before push_back runs, so growing the vector never
            // lands in the sample it stores.
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
    cpu += process_cpu_seconds() - c0;
    calls += kUnaryCalls;
  }
  state.SetItemsProcessed(calls);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(calls);
  report_latency(state, us);
}

// A new channel per iteration: TCP, a full TLS 1.3 handshake (no resumption: every
// channel starts without a session), the HTTP/2 handshake and one unary call.
void BM_Ours_TlsHandshakeAndFirstCall(benchmark::State& state) {
  OurServer srv(true);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);  // run_one must not find the context out of work
  const Bytes payload(kMsg, 'h');
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The channel is local to the coroutine, so no connection carries over to the next
          // iteration. The server is shared by all of them.
          Channel ch(io.get_executor(), our_connector(srv.port, true));
          auto r = co_await ch.unary("/b.S/Unary", payload);
          if (!r.status.is_ok()) std::abort();
          ch.close();
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
  }
  state.SetItemsProcessed(state.iterations());
}

// The bare handshake on the same server and machine: TCP connect and TLS 1.3, then close.
void BM_BareTlsHandshake(benchmark::State& state) {
  // Using the same server type and connector as the benchmark above leaves the HTTP/2 setup and
  // the unary call as the difference between the two results.
  OurServer srv(true);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);  // run_one must not find the context out of work
  // One connector serves all iterations; invoking it opens a new connection each time.
  auto connect = our_connector(srv.port, true);
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto s = co_await connect(io.get_executor());
          if (!s) std::abort();
          s->close();
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- libgrpc++ ---------------------------------------------------------------------

class EchoReactor : public grpc::ServerGenericBidiReactor {
 public:
  // The reactor drives itself: the constructor starts the first read, and each completion starts
  // the next operation. Reads and writes strictly alternate, which is what lets them share buf_.
  explicit EchoReactor(grpc::GenericCallbackServerContext* ctx) : unary_(ctx->method() == "/b.S/Unary") {
    StartRead(&buf_);
  }
  // A failed read means that the client has finished writing or the stream is gone, so the call
  // ends here. A unary call carries one message, so its echo and the status go out together
  // instead of waiting for another read.
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::OK);
    if (unary_) return StartWriteAndFinish(&buf_, grpc::WriteOptions(), grpc::Status::OK);
    StartWrite(&buf_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    StartRead(&buf_);
  }
  // gRPC calls this last, after Finish and all started operations are complete, so the object made
  // by CreateReactor can free itself here.
  void OnDone() override { delete this; }

 private:
  bool unary_;
  grpc::ByteBuffer buf_;
};

// Receives calls for all method names; the reactor tells unary from bidi by comparing the method
// string.
class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new EchoReactor(ctx);
  }
};

std::shared_ptr<grpc::ServerCredentials> server_credentials(bool tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({certs().leaf.key, certs().leaf.cert});
  return grpc::SslServerCredentials(ssl);
}

std::shared_ptr<grpc::Channel> grpc_channel(int port, bool tls) {
  grpc::ChannelArguments args;
  if (!tls) return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = certs().ca.cert_pem();
  // The channel dials an IP address, so the override makes the certificate check use "localhost",
  // as our own connector does.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl), args);
}

struct GrpcServer {
  EchoService service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  explicit GrpcServer(bool tls = false) {
    grpc::ServerBuilder b;
    // port is filled in by BuildAndStart, not here, so it is valid only once the constructor is
    // done.
    b.AddListeningPort("127.0.0.1:0", server_credentials(tls), &port);
    b.RegisterCallbackGenericService(&service);
    server = b.BuildAndStart();
  }
  // A deadline of now cancels calls still open instead of waiting for them. The service is
  // declared before the server and so outlives it.
  ~GrpcServer() { server->Shutdown(std::chrono::system_clock::now()); }
};

// The async generic service on one completion queue polled by one thread: no
// executor hops between the read, the write and the next read.
class AsyncEchoCall {
 public:
  // One object per call, used as the tag of its own operations. Only one operation is outstanding
  // at a time, so state_ alone tells which one a completion belongs to.
  AsyncEchoCall(grpc::AsyncGenericService* svc, grpc::ServerCompletionQueue* cq) : svc_(svc), cq_(cq), stream_(&ctx_) {
    svc_->RequestCall(&ctx_, &stream_, cq_, cq_, this);
  }
  void proceed(bool ok) {
    switch (state_) {
      case State::Requested:
        // The request fails when the server shuts down before a call arrives; there is no stream
        // to finish, so the object just goes away.
        if (!ok) return delete this;
        // Posts a new request before serving this call. Without it the server would accept one
        // call and leave the other streams of an 8-stream run waiting.
        new AsyncEchoCall(svc_, cq_);
        unary_ = ctx_.method() == "/b.S/Unary";
        state_ = State::Reading;
        stream_.Read(&buf_, this);
        return;
      case State::Reading:
        // The client's half-close shows up as a failed read, and is the normal end of a bidi echo.
        if (!ok) {
          state_ = State::Finishing;
          stream_.Finish(grpc::Status::OK, this);
          return;
        }
        if (unary_) {
          state_ = State::Finishing;
          stream_.WriteAndFinish(buf_, grpc::WriteOptions(), grpc::Status::OK, this);
          return;
        }
        state_ = State::Writing;
        stream_.Write(buf_, this);
        return;
      case State::Writing:
        if (!ok) {
          state_ = State::Finishing;
          stream_.Finish(grpc::Status::CANCELLED, this);
          return;
        }
        state_ = State::Reading;
        stream_.Read(&buf_, this);
        return;
      case State::Finishing:
        // The final operation has completed whatever its result, so no later tag can refer to this
        // object.
        delete this;
        return;
    }
  }

 private:
  enum class State { Requested, Reading, Writing, Finishing };
  grpc::AsyncGenericService* svc_;
  grpc::ServerCompletionQueue* cq_;
  // Must be declared before stream_, which is constructed with its address.
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer buf_;
  State state_ = State::Requested;
  bool unary_ = false;
};

struct GrpcAsyncServer {
  // Members are destroyed in reverse, so the server goes before the queue and the service it was
  // built with.
  grpc::AsyncGenericService service;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::unique_ptr<grpc::Server> server;
  std::thread thread;
  int port = 0;
  explicit GrpcAsyncServer(bool tls = false) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", server_credentials(tls), &port);
    b.RegisterAsyncGenericService(&service);
    cq = b.AddCompletionQueue();
    server = b.BuildAndStart();
    // The first request can be posted only after the server has started; from then on each
    // accepted call posts its successor.
    new AsyncEchoCall(&service, cq.get());
    thread = std::thread([this] {
      void* tag;
      bool ok;
      while (cq->Next(&tag, &ok)) static_cast<AsyncEchoCall*>(tag)->proceed(ok);
    });
  }
  ~GrpcAsyncServer() {
    // The order matters: shutting the server down fails the pending request, then shutting the
    // queue down lets Next return false once it is drained. Only then does the polling thread
    // leave its loop, so join() comes last.
    server->Shutdown(std::chrono::system_clock::now());
    cq->Shutdown();
    thread.join();
  }
};

grpc::ByteBuffer make_buffer(std::size_t n, char c) {
  std::string s(n, c);
  // This Slice constructor copies the bytes, so the buffer stays valid after s is gone.
  grpc::Slice slice(s);
  return grpc::ByteBuffer(&slice, 1);
}

// One bidi stream with a write and a read in flight at once (or, with `one_in_flight`,
// a write, then its echo, then the next write), driven by its own queue.
void grpc_stream(grpc::GenericStub& stub, bool one_in_flight) {
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  auto rw = stub.PrepareCall(&ctx, "/b.S/Bidi", &cq);
  void* tag;
  bool ok;
  rw->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  grpc::ByteBuffer out = make_buffer(kMsg, 'x'), in;
  int sent = 0, got = 0;
  if (one_in_flight) {
    // This loop leaves got at kPerStream, so the pipelined loop further down is skipped.
    for (; got < kPerStream; ++got) {
      rw->Write(out, reinterpret_cast<void*>(2));
      if (!cq.Next(&tag, &ok) || !ok) std::abort();
      rw->Read(&in, reinterpret_cast<void*>(3));
      if (!cq.Next(&tag, &ok) || !ok) std::abort();
    }
    rw->WritesDone(reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    sent = kPerStream;
  }
  bool writes_done = false;
  if (!one_in_flight) {
    // Starts one write and one read; from here each completion starts the next of its own kind.
    // That keeps at most one of each outstanding, the limit gRPC sets for a stream.
    rw->Write(out, reinterpret_cast<void*>(2));
    rw->Read(&in, reinterpret_cast<void*>(3));
  }
  while (got < kPerStream && cq.Next(&tag, &ok)) {
    if (!ok) std::abort();
    if (tag == reinterpret_cast<void*>(2)) {
      // The completion of write 19999 starts write 20000, whose own completion brings sent to
      // 20000 and half-closes the stream instead.
      if (++sent < kPerStream) {
        rw->Write(out, reinterpret_cast<void*>(2));
      } else if (!writes_done) {
        writes_done = true;
        rw->WritesDone(reinterpret_cast<void*>(4));
      }
    } else if (tag == reinterpret_cast<void*>(3)) {
      if (++got < kPerStream) rw->Read(&in, reinterpret_cast<void*>(3));
    }
  }
  grpc::Status st;
  rw->Finish(&st, reinterpret_cast<void*>(5));
  // The half-close completion may still be queued ahead of the status, so other tags are dropped
  // until 5 appears. st isn't filled in before that.
  while (cq.Next(&tag, &ok))
    if (tag == reinterpret_cast<void*>(5)) break;
  // A completion queue has to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!st.ok() || got != kPerStream) std::abort();
}

// ServerT is GrpcServer or GrpcAsyncServer; it needs a constructor taking the TLS flag and a port
// member. The client side is the same for both, with one thread and one queue per stream over a
// shared channel, and creating those threads is part of the measured time.
template <class ServerT>
void BM_Grpcpp_BidiEcho(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0, one_in_flight = state.range(2) != 0;
  ServerT srv(tls);
  auto channel = grpc_channel(srv.port, tls);
  grpc::GenericStub stub(channel);
  double cpu = 0;
  std::int64_t msgs = 0;
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    std::vector<std::thread> threads;
    for (int s = 0; s < streams; ++s) threads.emplace_back([&] { grpc_stream(stub, one_in_flight); });
    for (auto& t : threads) t.join();
    cpu += process_cpu_seconds() - c0;
    msgs += static_cast<std::int64_t>(streams) * kPerStream;
  }
  state.SetItemsProcessed(msgs);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(msgs);
}

template <class ServerT>
void BM_Grpcpp_UnaryLatency(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  ServerT srv(tls);
  auto channel = grpc_channel(srv.port, tls);
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer req = make_buffer(kMsg, 'u');
  std::vector<double> us;
  double cpu = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    double c0 = process_cpu_seconds();
    for (int i = 0; i < kUnaryCalls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      // A ClientContext serves a single call, so each round makes a new one, and its construction
      // counts towards the latency.
      grpc::ClientContext ctx;
      grpc::ByteBuffer resp;
      grpc::Status st;
      auto call = stub.PrepareUnaryCall(&ctx, "/b.S/Unary", req, &cq);
      call->StartCall();
      call->Finish(&resp, &st, reinterpret_cast<void*>(1));
      void* tag;
      bool ok;
      // Finish is the only tagged operation outstanding, so the tag needs no check. resp and st
      // are filled in once it completes.
      cq.Next(&tag, &ok);
      if (!st.ok()) std::abort();
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    cpu += process_cpu_seconds() - c0;
    calls += kUnaryCalls;
  }
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  state.SetItemsProcessed(calls);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(calls);
  report_latency(state, us);
}

}  // namespace

// Expands to 2 * 2 * 2 = 8 cases per benchmark. The order of the lists must match range(0),
// range(1) and range(2) in the bidi functions.
#define BIDI_ARGS ->ArgsProduct({{1, 8}, {0, 1}, {0, 1}})->ArgNames({"streams", "tls", "one_in_flight"})
// Much of the work happens on other threads, so rates use wall time; the benchmark thread's own
// CPU time would miss it.
BENCHMARK(BM_Ours_BidiEcho) BIDI_ARGS->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_TEMPLATE(BM_Grpcpp_BidiEcho, GrpcServer)->Name("BM_Grpcpp_Callback_BidiEcho") BIDI_ARGS->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_TEMPLATE(BM_Grpcpp_BidiEcho, GrpcAsyncServer)->Name("BM_Grpcpp_Async_BidiEcho") BIDI_ARGS->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
// A fixed iteration count gives the three unary benchmarks the same 15000 samples per case, so
// their percentiles rest on equal ground.
BENCHMARK(BM_Ours_UnaryLatency)->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Grpcpp_UnaryLatency, GrpcServer)->Name("BM_Grpcpp_Callback_UnaryLatency")->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_TEMPLATE(BM_Grpcpp_UnaryLatency, GrpcAsyncServer)->Name("BM_Grpcpp_Async_UnaryLatency")->ArgName("tls")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ours_TlsHandshakeAndFirstCall)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_BareTlsHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1);
