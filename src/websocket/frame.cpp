#include "websocket/frame.h"

#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "base/sole_owner.h"
#include "base/utf8.h"
#include "crypto/random.h"

namespace vorn::websocket {

bool is_valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

namespace {

// The wide forms: vectors of `data` from its start, the key repeated across
// each; they return how many bytes they masked, the rest is the word loop's.
// The AVX-512 form masks the whole of `data`, its last partial vector with a
// byte mask, so a small message costs one or two vector steps and no bytes
// one by one.
[[gnu::target("avx512f,avx512bw,bmi2")]] std::size_t mask_avx512(std::uint8_t* p, std::size_t n, std::uint32_t key) {
  const __m512i k = _mm512_set1_epi32(static_cast<int>(key));
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m512i a = _mm512_loadu_si512(p + i);
    const __m512i b = _mm512_loadu_si512(p + i + 64);
    _mm512_storeu_si512(p + i, _mm512_xor_si512(a, k));
    _mm512_storeu_si512(p + i + 64, _mm512_xor_si512(b, k));
  }
  for (; i + 64 <= n; i += 64) _mm512_storeu_si512(p + i, _mm512_xor_si512(_mm512_loadu_si512(p + i), k));
  if (i < n) {
    // Bytes past the end are neither read nor written.
    const __mmask64 rest = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - i));
    const __m512i a = _mm512_maskz_loadu_epi8(rest, p + i);
    _mm512_mask_storeu_epi8(p + i, rest, _mm512_xor_si512(a, k));
  }
  return n;
}

[[gnu::target("avx2")]] std::size_t mask_avx2(std::uint8_t* p, std::size_t n, std::uint32_t key) {
  const __m256i k = _mm256_set1_epi32(static_cast<int>(key));
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    auto* at = reinterpret_cast<__m256i*>(p + i);
    _mm256_storeu_si256(at, _mm256_xor_si256(_mm256_loadu_si256(at), k));
  }
  if (i + 16 <= n) {
    auto* at = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(at, _mm_xor_si128(_mm_loadu_si128(at), _mm256_castsi256_si128(k)));
    i += 16;
  }
  return i;
}

struct WideMask {
  std::size_t (*mask)(std::uint8_t*, std::size_t, std::uint32_t) = nullptr;
  // Below this the word loop is as quick as setting up a vector.
  std::size_t from = 0;
};

WideMask wide_mask() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("bmi2"))
    return {mask_avx512, 16};
  if (__builtin_cpu_supports("avx2")) return {mask_avx2, 32};
  return {};
}

}  // namespace

void apply_mask(std::span<std::uint8_t> data, std::array<std::uint8_t, 4> key, std::size_t offset) {
  std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  // The key as a word, turned so that its first byte lines up with data[0].
  std::uint32_t key32 = 0;
  std::memcpy(&key32, key.data(), 4);
  if (const int turn = static_cast<int>(offset % 4) * 8; turn != 0)
    key32 = std::endian::native == std::endian::little ? std::rotr(key32, turn) : std::rotl(key32, turn);
  std::size_t i = 0;
  static const WideMask wide = wide_mask();
  // Every vector width is a multiple of 4: the key lines up the same way after
  // the wide part as at the start.
  if (wide.mask != nullptr && n >= wide.from) {
    i = wide.mask(p, n, key32);
    if (i == n) return;
  }
  // The key twice over in a 64-bit word, then once, then byte by byte.
  std::uint64_t word_key = 0;
  std::memcpy(&word_key, &key32, 4);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&word_key) + 4, &key32, 4);
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= word_key;
    std::memcpy(p + i, &w, 8);
  }
  if (i + 4 <= n) {
    std::uint32_t w;
    std::memcpy(&w, p + i, 4);
    w ^= key32;
    std::memcpy(p + i, &w, 4);
    i += 4;
  }
  std::uint8_t k4[4];
  std::memcpy(k4, &key32, 4);
  for (std::size_t j = 0; i < n; ++i, ++j) p[i] ^= k4[j];
}

std::vector<std::uint8_t> encode_frame(Opcode opcode, std::span<const std::uint8_t> payload, bool fin,
                                       std::optional<std::array<std::uint8_t, 4>> mask) {
  std::array<std::uint8_t, kMaxHeaderSize> header{};
  const std::size_t h = write_frame_header(header, opcode, fin, payload.size(), mask);
  std::vector<std::uint8_t> out(h + payload.size());
  std::memcpy(out.data(), header.data(), h);
  if (!payload.empty()) std::memcpy(out.data() + h, payload.data(), payload.size());
  if (mask) apply_mask(std::span(out).subspan(h), *mask);
  return out;
}

std::vector<std::uint8_t> close_payload(std::uint16_t code, std::string_view reason) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<std::uint8_t>(code >> 8));
  out.push_back(static_cast<std::uint8_t>(code));
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

bool MaskKeys::refill() {
  if (!crypto::random_bytes(pool_)) return false;
  used_ = 0;
  return true;
}

std::optional<std::array<std::uint8_t, 4>> random_mask() {
  thread_local MaskKeys keys;
  return keys.next();
}

// ---- partial-frame budget ---------------------------------------------------------

namespace {

std::atomic<std::size_t> g_budget{kDefaultPartialFrameBudget};
std::atomic<std::size_t> g_charged{0};

bool take_from_budget(std::size_t n) {
  std::size_t used = g_charged.load(std::memory_order_relaxed);
  for (;;) {
    const std::size_t limit = g_budget.load(std::memory_order_relaxed);
    if (used > limit || limit - used < n) return false;
    if (g_charged.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

void give_to_budget(std::size_t n) { g_charged.fetch_sub(n, std::memory_order_relaxed); }

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_to_pages(std::size_t n) {
  const std::size_t p = page_size();
  return (n + p - 1) / p * p;
}

}  // namespace

void set_partial_frame_budget(std::size_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }

// ---- PageBuffer -------------------------------------------------------------------

PageBuffer::PageBuffer(PageBuffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    (void)reserve_exactly(0);
    data_ = std::exchange(o.data_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { (void)reserve_exactly(0); }

bool PageBuffer::reserve_exactly(std::size_t n) {
  const std::size_t want = round_to_pages(n);
  if (want == capacity_) return true;
  if (want == 0) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    return true;
  }
  void* p = capacity_ == 0 ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = want;
  return true;
}

// ---- FrameDecoder -----------------------------------------------------------------

namespace {

// Buffers set aside while others held shares of them, as on a gRPC link.
constexpr std::size_t kReadSpares = 2;
// A shared buffer with less room than this left is set aside for another:
// reads go on after the bytes its shares hold only while a read's worth fits.
constexpr std::size_t kMinReadRoom = 64 * 1024;

}  // namespace

// A read buffer; it counts itself in its decoder's tally of live buffers for as
// long as the decoder or any share handed out of it holds it.
struct FrameDecoder::ReadBuffer {
  explicit ReadBuffer(std::shared_ptr<std::atomic<std::size_t>> count) : held(std::move(count)) {
    held->fetch_add(1, std::memory_order_relaxed);
  }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { held->fetch_sub(1, std::memory_order_relaxed); }

  PageBuffer pages;
  std::shared_ptr<std::atomic<std::size_t>> held;
};

FrameDecoder::FrameDecoder(Role local, std::size_t max_message)
    : role_(local), max_message_(max_message), held_(std::make_shared<std::atomic<std::size_t>>(0)) {
  auto first = std::make_shared<ReadBuffer>(held_);
  buf_ = first.get();
  owner_ = std::move(first);
  (void)resize_buffers(kInitialReadBuffer, 0);
}

FrameDecoder::FrameDecoder(FrameDecoder&& o) noexcept
    : role_(o.role_),
      max_message_(o.max_message_),
      held_(std::move(o.held_)),
      buf_(std::exchange(o.buf_, nullptr)),
      owner_(std::move(o.owner_)),
      spares_(std::move(o.spares_)),
      begin_(std::exchange(o.begin_, 0)),
      end_(std::exchange(o.end_, 0)),
      need_(o.need_),
      in_message_(std::exchange(o.in_message_, false)),
      message_out_(std::exchange(o.message_out_, false)),
      message_opcode_(o.message_opcode_),
      message_(std::move(o.message_)),
      message_len_(std::exchange(o.message_len_, 0)),
      charged_(std::exchange(o.charged_, 0)),
      failed_(o.failed_) {}

FrameDecoder::~FrameDecoder() {
  if (charged_ > 0) give_to_budget(charged_);
}

bool FrameDecoder::own_buffer() const { return base::sole_owner(owner_); }

const std::shared_ptr<const void>* FrameDecoder::owner_of(std::span<const std::uint8_t> payload) const {
  if (buf_ == nullptr || payload.empty()) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(payload.data());
  const auto start = reinterpret_cast<std::uintptr_t>(buf_->pages.data());
  if (at < start || at - start > end_ || end_ - (at - start) < payload.size()) return nullptr;
  if (buf_->pages.capacity() > kSharedReadBufferMax) return nullptr;
  if (held_->load(std::memory_order_relaxed) > kMaxHeldReadBuffers) return nullptr;
  return &owner_;
}

bool FrameDecoder::switch_buffer() {
  std::shared_ptr<ReadBuffer> next;
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if (base::sole_owner(*it)) {
      next = std::move(*it);
      spares_.erase(it);
      break;
    }
  }
  try {
    if (next == nullptr) next = std::make_shared<ReadBuffer>(held_);
  } catch (const std::bad_alloc&) {
    failed_ = FrameError::of(FrameError::Kind::BudgetExhausted);
    return false;
  }
  // The old buffer stays where it is for the shares that hold it, and until
  // the bytes not yet consumed are moved out of it.
  const std::shared_ptr<ReadBuffer> old(std::move(owner_), buf_);
  buf_ = next.get();
  owner_ = std::move(next);
  const std::size_t n = end_ - begin_;
  const std::size_t from = begin_;
  begin_ = end_ = 0;
  if (!resize_buffers(std::max(old->pages.capacity(), n), message_.capacity())) return false;
  if (n != 0) std::memcpy(buf_->pages.data(), old->pages.data() + from, n);
  end_ = n;
  if (old->pages.capacity() <= kSharedReadBufferMax) {
    if (spares_.size() >= kReadSpares) spares_.erase(spares_.begin());
    spares_.push_back(old);
  }
  return true;
}

bool FrameDecoder::resize_buffers(std::size_t buf_capacity, std::size_t message_capacity) {
  const auto charge_of = [](std::size_t total) { return total > kUnchargedPerLink ? total - kUnchargedPerLink : 0; };
  const std::size_t charge = charge_of(round_to_pages(buf_capacity) + round_to_pages(message_capacity));
  if (charge > charged_) {
    if (!take_from_budget(charge - charged_)) {
      failed_ = FrameError::of(FrameError::Kind::BudgetExhausted);
      return false;
    }
    charged_ = charge;
  }
  // The read buffer's room changes only while no share holds it (prepare,
  // give_back_room and switch_buffer see to that): growing it may move it.
  PageBuffer& buf = buf_->pages;
  const bool ok = buf.reserve_exactly(buf_capacity) && message_.reserve_exactly(message_capacity);
  // What is held now, whether the system granted all, part or none of it.
  const std::size_t held = charge_of(buf.capacity() + message_.capacity());
  if (held < charged_) {
    give_to_budget(charged_ - held);
    charged_ = held;
  }
  if (!ok) failed_ = FrameError::of(FrameError::Kind::BudgetExhausted);
  return ok;
}

void FrameDecoder::give_back_room() {
  // Only between frames: nothing unconsumed, no message being collected; and
  // a read buffer only while no share holds it.
  const bool buf_large = buf_->pages.capacity() > kUnchargedPerLink / 2 && begin_ == end_ && own_buffer();
  const bool message_large = message_.capacity() > 0 && !in_message_ && message_.capacity() > kUnchargedPerLink / 4;
  if (!buf_large && !message_large) return;
  if (buf_large) begin_ = end_ = 0;
  (void)resize_buffers(buf_large ? kInitialReadBuffer : buf_->pages.capacity(),
                       message_large ? 0 : message_.capacity());
}

// Only while no share holds the read buffer.
void FrameDecoder::compact() {
  if (begin_ == 0) return;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    return;
  }
  std::uint8_t* data = buf_->pages.data();
  std::memmove(data, data + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t min) {
  if (failed_) return {};
  if (const std::size_t room = buf_->pages.capacity() - end_; room >= min) return {buf_->pages.data() + end_, room};
  if (!own_buffer()) {
    // Shares of what was read still point into the buffer: reads go on after
    // it while a read's worth of room is left, then into another buffer.
    if (const std::size_t room = buf_->pages.capacity() - end_; room >= kMinReadRoom)
      return {buf_->pages.data() + end_, room};
    if (!switch_buffer()) return {};
  } else if (begin_ == end_ && spares_.size() > 1) {
    // The consumer keeps up: one buffer does, and one spare for its next lag
    // (a new buffer costs its pages' faults again); the rest a lag set aside go.
    spares_.erase(spares_.begin(), spares_.end() - 1);
  }
  compact();
  PageBuffer& buf = buf_->pages;
  const std::size_t room = buf.capacity() - end_;
  if (room >= min) return {buf.data() + end_, room};
  // Up to a read's worth the buffer grows to what the caller asks, doubling at
  // most; past that only as far as the frame in progress still needs, so the
  // buffer follows the bytes that arrive, not the length a header announced.
  const std::size_t ceiling = std::max(end_ + need_, kUnchargedPerLink / 2);
  const std::size_t want = std::min(std::max(buf.capacity() * 2, end_ + min), ceiling);
  if (want <= buf.capacity()) return {buf.data() + end_, room};
  if (!resize_buffers(want, message_.capacity())) return {};
  return {buf_->pages.data() + end_, buf_->pages.capacity() - end_};
}

void FrameDecoder::commit(std::size_t n) { end_ += std::min(n, buf_->pages.capacity() - end_); }

bool FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    need_ = std::max(need_, bytes.size());
    auto room = prepare(bytes.size());
    if (room.empty()) return false;
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    commit(n);
    bytes = bytes.subspan(n);
  }
  return true;
}

std::expected<std::optional<FrameEvent>, FrameError> FrameDecoder::fail(FrameError::Kind k) {
  failed_ = FrameError::of(k);
  return std::unexpected(*failed_);
}

std::optional<std::span<const std::uint8_t>> FrameDecoder::take_whole_binary() {
  if (failed_ || in_message_) return std::nullopt;
  const std::size_t avail = end_ - begin_;
  if (avail < 2) return std::nullopt;
  std::uint8_t* p = buf_->pages.data() + begin_;
  // FIN, no reserved bits, binary; masked exactly when this end is the server.
  // Anything else, a broken frame included, is poll's to judge.
  const bool server = role_ == Role::Server;
  if (p[0] != 0x82 || ((p[1] & 0x80) != 0) != server) return std::nullopt;
  std::uint64_t length = p[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (avail < 4) return std::nullopt;
    length = (std::uint64_t{p[2]} << 8) | p[3];
    header = 4;
  } else if (length == 127) {
    if (avail < 10) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    header = 10;
  }
  if (length >= max_message_) return std::nullopt;
  const std::size_t key_at = header;
  if (server) header += 4;
  if (avail < header || avail - header < length) return std::nullopt;
  const auto n = static_cast<std::size_t>(length);
  std::uint8_t* payload = p + header;
  if (server) {
    std::array<std::uint8_t, 4> key;
    std::memcpy(key.data(), p + key_at, 4);
    apply_mask(std::span(payload, n), key);
  }
  begin_ += header + n;
  return std::span<const std::uint8_t>(payload, n);
}

std::expected<std::optional<FrameEvent>, FrameError> FrameDecoder::poll() {
  using K = FrameError::Kind;
  if (failed_) return std::unexpected(*failed_);
  if (message_out_) {
    // The collected message handed out last time is no longer looked at.
    message_out_ = false;
    message_len_ = 0;
  }
  for (;;) {
    const std::size_t avail = end_ - begin_;
    if (avail == 0 && buf_->pages.capacity() + message_.capacity() > kUnchargedPerLink / 2) {
      give_back_room();
      if (failed_) return std::unexpected(*failed_);
    }
    if (avail < 2) {
      need_ = 2 - avail;
      return std::optional<FrameEvent>{};
    }
    const std::uint8_t* p = buf_->pages.data() + begin_;
    const bool fin = (p[0] & 0x80) != 0;
    if ((p[0] & 0x70) != 0) return fail(K::ReservedBits);
    const std::uint8_t op = p[0] & 0x0F;
    if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return fail(K::InvalidOpcode);
    const auto opcode = static_cast<Opcode>(op);
    const bool control = op >= 8;
    const bool masked = (p[1] & 0x80) != 0;
    // A client masks every frame and a server none (RFC 6455 5.1); the other side
    // must close on a frame that breaks this.
    if (masked != (role_ == Role::Server)) return fail(masked ? K::MaskedFrame : K::UnmaskedFrame);
    std::uint64_t length = p[1] & 0x7F;
    std::size_t header = 2;
    if (control && !fin) return fail(K::FragmentedControl);
    if (control && length > kMaxControlPayload) return fail(K::ControlTooLarge);
    if (length == 126) {
      if (avail < 4) {
        need_ = 4 - avail;
        return std::optional<FrameEvent>{};
      }
      length = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (length == 127) {
      if (avail < 10) {
        need_ = 10 - avail;
        return std::optional<FrameEvent>{};
      }
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
      header = 10;
    }
    if (length >= max_message_) return fail(K::FrameTooLarge);
    std::array<std::uint8_t, 4> key{};
    if (masked) {
      if (avail < header + 4) {
        need_ = header + 4 - avail;
        return std::optional<FrameEvent>{};
      }
      std::memcpy(key.data(), p + header, 4);
      header += 4;
    }
    // Check the fragment sequence before waiting for the payload, so a broken
    // stream is refused as soon as its header is in.
    if (op == 0 && !in_message_) return fail(K::InvalidContinuation);
    if ((op == 1 || op == 2) && in_message_) return fail(K::InvalidFragment);
    if (op == 0 && message_len_ + length >= max_message_) return fail(K::FrameTooLarge);
    const auto n = static_cast<std::size_t>(length);
    if (avail < header + n) {
      // The rest arrives first; room follows it (prepare), not the announcement.
      need_ = header + n - avail;
      return std::optional<FrameEvent>{};
    }
    std::uint8_t* payload = buf_->pages.data() + begin_ + header;
    if (masked) apply_mask(std::span(payload, n), key);
    begin_ += header + n;
    std::span<const std::uint8_t> data(payload, n);

    if (control) {
      FrameEvent ev{opcode, data, std::nullopt};
      if (opcode == Opcode::Close && n > 0) {
        if (n == 1) return fail(K::InvalidCloseFrame);
        const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
        if (!is_valid_close_code(code)) return fail(K::InvalidCloseCode);
        ev.close_code = code;
        ev.payload = data.subspan(2);
        if (!base::is_valid_utf8(ev.payload)) return fail(K::InvalidUtf8);
      }
      return std::optional<FrameEvent>(ev);
    }
    if (op != 0 && fin) {
      // The common case: a whole message in one frame, handed out in place.
      if (opcode == Opcode::Text && !base::is_valid_utf8(data)) return fail(K::InvalidUtf8);
      return std::optional<FrameEvent>(FrameEvent{opcode, data, std::nullopt});
    }
    if (op != 0) {
      in_message_ = true;
      message_opcode_ = opcode;
      message_len_ = 0;
    }
    if (message_len_ + n > message_.capacity()) {
      // Doubling, within the message limit: fragments cost their bytes, not more.
      const std::size_t want = std::min(std::max(message_.capacity() * 2, message_len_ + n), max_message_);
      if (!resize_buffers(buf_->pages.capacity(), want)) return std::unexpected(*failed_);
    }
    if (n > 0) std::memcpy(message_.data() + message_len_, data.data(), n);
    message_len_ += n;
    if (!fin) continue;
    in_message_ = false;
    message_out_ = true;
    const std::span<const std::uint8_t> whole(message_.data(), message_len_);
    if (message_opcode_ == Opcode::Text && !base::is_valid_utf8(whole)) return fail(K::InvalidUtf8);
    return std::optional<FrameEvent>(FrameEvent{message_opcode_, whole, std::nullopt});
  }
}

}  // namespace vorn::websocket
