// Every entry point that reads MLS bytes from outside, on one input: message
// decoding, a member processing it (commit or application data), a joiner
// treating it as a Welcome, the ratchet-tree decoder and the state importer.
// None may crash or leave a group unusable.
#include <cstddef>
#include <cstdint>

#include "mls/group.h"

namespace {

using namespace vorn::mls;

SigningIdentity identity(const char* name) {
  auto kp = suite::generate_signature_key_pair();
  SigningIdentity id;
  id.credential.identity.assign(name, name + std::char_traits<char>::length(name));
  id.signature_private_key = kp->private_key;
  id.signature_public_key = kp->public_key;
  return id;
}

struct World {
  Group member;
  KeyPackageBundle joiner;
  World() {
    Group creator = *Group::create(Bytes{7}, identity("creator"), nullptr);
    auto bundle = *make_key_package(identity("member"));
    Group next;
    auto out = creator.commit({bundle.key_package}, {}, next);
    member = *Group::join(*out->welcome, bundle, nullptr);
    joiner = *make_key_package(identity("joiner"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  const ByteView in(data, size);
  (void)decode_message(in);
  Group g = world.member;
  (void)g.process(in);
  (void)g.open_application(in);
  (void)Group::join(in, world.joiner, nullptr);
  (void)RatchetTree::decode(in);
  Group::State state{Bytes(in.begin(), in.end()), {}};
  (void)Group::import_state(state, nullptr);
  return 0;
}
