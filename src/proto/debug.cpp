/*
 * Turns a message into readable text by walking its compile-time schema and appending to one
 * output string. debug_string starts at put_message, which writes the type name and passes each
 * field descriptor to put_field; that reads the member and hands it to put_value, or to put_member
 * for a oneof. put_value picks a rendering from the static type and goes back to put_message for
 * nested messages, so the recursion follows the nesting of the data. No state is kept between
 * calls. The templates are defined here, so the instantiation list at the end decides which types
 * other sources can link against.
 */
#include "proto/debug.h"

#include <algorithm>

#include "base/quote.h"
#include "proto/control/schema.h"
#include "proto/schema.h"

namespace vorn::proto {

namespace {

// Text fields and both halves of a metadata entry pass through here, so they share one escape
// style.
void put_quoted(std::string& out, std::string_view s) { base::append_escaped(out, s, base::kHexDebug); }

// Declared ahead because put_value and put_message call each other. Argument-dependent lookup does
// not see into an unnamed namespace, so the calls in put_value need this declaration in view.
template <class T>
void put_message(std::string& out, const T& m);

// V selects the branch; F, the field's descriptor, supplies the enum names and the secret flag.
// The first matching branch wins, so the order of the tests matters. F is passed on unchanged into
// optionals and non-message list elements, which therefore keep the field's enum names and
// redaction.
template <class F, class V>
void put_value(std::string& out, const V& v) {
  // bool is an integral type too: tested after the general integer case, it would print as 1 or 0.
  if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    // Enum fields are held as plain int32 and may carry a number without a name. Such a value,
    // like an int32 field that is no enum, prints as its digits.
    std::optional<std::string_view> name;
    if constexpr (F::has_enum_names) name = F::enum_names(v);
    if (name)
      out += *name;
    else
      out += std::to_string(v);
  } else if constexpr (std::is_integral_v<V>) {
    out += std::to_string(v);
  } else if constexpr (is_text_v<V>) {
    // A 32-byte secret shows as <redacted: 32 bytes>. An empty one takes the ordinary path, so a
    // log still tells a missing value from a hidden one.
    if (F::secret && !v.empty())
      out += "<redacted: " + std::to_string(v.size()) + " bytes>";
    else
      put_quoted(out, v);
  } else if constexpr (std::is_same_v<V, Bytes> || std::is_same_v<V, SmallBytes> ||
                       std::is_same_v<V, SharedBytes>) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<V, OpaqueMessage>) {
    // Carried unread: its size, not its bytes.
    out += "OpaqueMessage(" + std::to_string(v.fields.size()) + " bytes)";
  } else if constexpr (wire::is_optional<V>::value) {
    // The wrapper stays visible, so an absent number (None) differs from a present zero (Some(0)).
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      put_value<F>(out, *v);
      out += ')';
    }
  } else if constexpr (wire::is_vector<V>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      // Message elements need no field descriptor, since their own schema describes them; other
      // elements still depend on F.
      if constexpr (wire::IsMessage<typename V::value_type>)
        put_message(out, v[i]);
      else
        put_value<F>(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<V, Metadata>) {
    // Sorted by key so that equal metadata gives equal text whatever order the container iterates
    // in. The views point into v, so no strings are copied, and they are used only within this
    // call.
    std::vector<std::pair<std::string_view, std::string_view>> items(v.begin(), v.end());
    std::sort(items.begin(), items.end());
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      put_quoted(out, items[i].first);
      out += ": ";
      put_quoted(out, items[i].second);
    }
    out += '}';
  } else {
    // Any type not matched above is taken to be a message and must have a wire::Schema.
    put_message(out, v);
  }
}

template <class F, class Var>
void put_member(std::string& out, const Var& var) {
  // The name is looked up by the alternative's index, not its type, so F::alts must list the
  // alternatives in the variant's order.
  wire::visit_indexed(var, [&]<std::size_t I>(const auto& alt) {
    out += std::tuple_element_t<I, typename F::alts>::variant;
    out += '(';
    put_message(out, alt);
    out += ')';
  });
}

template <class F, class T>
void put_field(std::string& out, const T& m) {
  out += F::name;
  out += ": ";
  const auto& v = m.*F::member;
  // A oneof is an optional around a variant, so a set one reads Some(Variant(Payload)), with the
  // variant's name inside the wrapper.
  if constexpr (F::is_oneof) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      put_member<F>(out, *v);
      out += ')';
    }
  } else {
    put_value<F>(out, v);
  }
}

template <class T>
void put_message(std::string& out, const T& m) {
  using Fields = typename wire::Schema<T>::fields;
  out += wire::Schema<T>::name;
  // A message without fields is its bare name, with no braces.
  if constexpr (std::tuple_size_v<Fields> == 0) {
    return;
  } else if constexpr (std::is_same_v<T, Message>) {
    // The envelope lists its metadata before its member.
    out += " { ";
    // These two indices are fixed by hand: reordering the schema of Message, or adding a field to
    // it, has to be followed here, as the general loop below does not run for it.
    put_field<std::tuple_element_t<1, Fields>>(out, m);
    out += ", ";
    put_field<std::tuple_element_t<0, Fields>>(out, m);
    out += " }";
  } else {
    out += " { ";
    bool first = true;
    // Fields appear in schema order, with a separator before all but the first: T { a: 1, b: None
    // }.
    wire::for_each_type<Fields>([&]<class F>() {
      if (!first) out += ", ";
      first = false;
      put_field<F>(out, m);
    });
    out += " }";
  }
}

}  // namespace

template <class T>
std::string debug_string(const T& message) {
  std::string out;
  put_message(out, message);
  return out;
}

std::string debug_member(const CommandPayloadType& member) {
  std::string out;
  // Takes the oneof's descriptor from position 0 of CommandPayload's fields, so the oneof has to
  // stay first there. Calling put_member directly leaves out the field name and the Some wrapper.
  put_member<std::tuple_element_t<0, wire::Schema<CommandPayload>::fields>>(out, member);
  return out;
}

// A type passed to debug_string from another source needs a line below, or the program does not
// link. One that is only nested in a listed message does not, as put_message is instantiated for
// it implicitly.
#define VORN_DEBUG_INSTANCE(T) template std::string debug_string<T>(const T&);
VORN_DEBUG_INSTANCE(NameId)
VORN_DEBUG_INSTANCE(EncodedName)
VORN_DEBUG_INSTANCE(StringName)
VORN_DEBUG_INSTANCE(Name)
VORN_DEBUG_INSTANCE(VornHeader)
VORN_DEBUG_INSTANCE(LinkNegotiationPayload)
VORN_DEBUG_INSTANCE(Link)
VORN_DEBUG_INSTANCE(SessionHeader)
VORN_DEBUG_INSTANCE(ApplicationPayload)
VORN_DEBUG_INSTANCE(ParticipantSettings)
VORN_DEBUG_INSTANCE(Participant)
VORN_DEBUG_INSTANCE(TimerSettings)
VORN_DEBUG_INSTANCE(MlsSettings)
VORN_DEBUG_INSTANCE(MlsPayload)
VORN_DEBUG_INSTANCE(DiscoveryRequestPayload)
VORN_DEBUG_INSTANCE(DiscoveryReplyPayload)
VORN_DEBUG_INSTANCE(JoinRequestPayload)
VORN_DEBUG_INSTANCE(JoinReplyPayload)
VORN_DEBUG_INSTANCE(LeaveRequestPayload)
VORN_DEBUG_INSTANCE(LeaveReplyPayload)
VORN_DEBUG_INSTANCE(GroupUpdatePayload)
VORN_DEBUG_INSTANCE(GroupWelcomePayload)
VORN_DEBUG_INSTANCE(GroupClosePayload)
VORN_DEBUG_INSTANCE(GroupProposalPayload)
VORN_DEBUG_INSTANCE(GroupAckPayload)
VORN_DEBUG_INSTANCE(GroupNackPayload)
VORN_DEBUG_INSTANCE(HeartbeatPayload)
VORN_DEBUG_INSTANCE(UpdateParticipantStatePayload)
VORN_DEBUG_INSTANCE(RejoinRequestPayload)
VORN_DEBUG_INSTANCE(RejoinReplyPayload)
VORN_DEBUG_INSTANCE(CommandPayload)
VORN_DEBUG_INSTANCE(Content)
VORN_DEBUG_INSTANCE(Subscribe)
VORN_DEBUG_INSTANCE(Unsubscribe)
VORN_DEBUG_INSTANCE(Publish)
VORN_DEBUG_INSTANCE(SubscriptionAck)
VORN_DEBUG_INSTANCE(Message)
VORN_DEBUG_INSTANCE(HeaderIntegrityAad)

// The control-plane packages.
VORN_DEBUG_INSTANCE(controller::Connection)
VORN_DEBUG_INSTANCE(controller::ConnectionAck)
VORN_DEBUG_INSTANCE(controller::Route)
VORN_DEBUG_INSTANCE(controller::RouteAck)
VORN_DEBUG_INSTANCE(controller::ConnectionEntry)
VORN_DEBUG_INSTANCE(controller::ConfigurationCommand)
VORN_DEBUG_INSTANCE(controller::ConfigurationCommandAck)
VORN_DEBUG_INSTANCE(controller::Ack)
VORN_DEBUG_INSTANCE(controller::RouteListRequest)
VORN_DEBUG_INSTANCE(controller::RouteEntry)
VORN_DEBUG_INSTANCE(controller::RouteListResponse)
VORN_DEBUG_INSTANCE(controller::ConnectionListRequest)
VORN_DEBUG_INSTANCE(controller::ConnectionListResponse)
VORN_DEBUG_INSTANCE(controller::ConnectionDetails)
VORN_DEBUG_INSTANCE(controller::RegisterNodeRequest)
VORN_DEBUG_INSTANCE(controller::RegisterNodeResponse)
VORN_DEBUG_INSTANCE(controller::Node)
VORN_DEBUG_INSTANCE(controller::DeregisterNodeRequest)
VORN_DEBUG_INSTANCE(controller::DeregisterNodeResponse)
VORN_DEBUG_INSTANCE(controller::ControlMessage)
VORN_DEBUG_INSTANCE(controlplane::ListNodeRoutesRequest)
VORN_DEBUG_INSTANCE(controlplane::ListConnectionsRequest)
VORN_DEBUG_INSTANCE(controlplane::ListNodesRequest)
VORN_DEBUG_INSTANCE(controlplane::ListRoutesRequest)
VORN_DEBUG_INSTANCE(controlplane::ListLinksRequest)
VORN_DEBUG_INSTANCE(controlplane::ListSegmentsRequest)
VORN_DEBUG_INSTANCE(controlplane::AddSegmentRequest)
VORN_DEBUG_INSTANCE(controlplane::RemoveSegmentRequest)
VORN_DEBUG_INSTANCE(controlplane::AddTopologyLinkRequest)
VORN_DEBUG_INSTANCE(controlplane::RemoveTopologyLinkRequest)
VORN_DEBUG_INSTANCE(controlplane::ListDomainsRequest)
VORN_DEBUG_INSTANCE(controlplane::AddDomainRequest)
VORN_DEBUG_INSTANCE(controlplane::RemoveDomainRequest)
VORN_DEBUG_INSTANCE(controlplane::NodeEntry)
VORN_DEBUG_INSTANCE(controlplane::RouteEntry)
VORN_DEBUG_INSTANCE(controlplane::LinkEntry)
VORN_DEBUG_INSTANCE(controlplane::SegmentEdge)
VORN_DEBUG_INSTANCE(controlplane::SegmentEntry)
VORN_DEBUG_INSTANCE(controlplane::SegmentListResponse)
VORN_DEBUG_INSTANCE(controlplane::DomainEntry)
VORN_DEBUG_INSTANCE(controlplane::ListDomainsResponse)
VORN_DEBUG_INSTANCE(controlplane::AddTopologyLinkResponse)
VORN_DEBUG_INSTANCE(controlplane::AddSegmentResponse)
VORN_DEBUG_INSTANCE(controlplane::RemoveSegmentResponse)
VORN_DEBUG_INSTANCE(controlplane::RemoveTopologyLinkResponse)
VORN_DEBUG_INSTANCE(controlplane::AddDomainResponse)
VORN_DEBUG_INSTANCE(controlplane::RemoveDomainResponse)
VORN_DEBUG_INSTANCE(channel_manager::CreateChannelCommand)
VORN_DEBUG_INSTANCE(channel_manager::DeleteChannelCommand)
VORN_DEBUG_INSTANCE(channel_manager::AddParticipantCommand)
VORN_DEBUG_INSTANCE(channel_manager::DeleteParticipantCommand)
VORN_DEBUG_INSTANCE(channel_manager::ListChannelsRequest)
VORN_DEBUG_INSTANCE(channel_manager::ListParticipantsRequest)
VORN_DEBUG_INSTANCE(channel_manager::CommandResponse)
VORN_DEBUG_INSTANCE(channel_manager::ChannelInfo)
VORN_DEBUG_INSTANCE(channel_manager::ListChannelsResponse)
VORN_DEBUG_INSTANCE(channel_manager::ListParticipantsResponse)
#undef VORN_DEBUG_INSTANCE

}  // namespace vorn::proto
