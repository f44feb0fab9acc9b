/*
 * Turns a plugin's JSON object into an option record and back. Decoding reads the object twice: a
 * first pass through TypedEnvelope finds the type name, that name picks a factory from the
 * family's kind table, and the new record then reads the same text through its own field table.
 * One set of templates serves client and visitor plugins, and the Family specializations supply
 * what differs: the kinds and the error texts. The tables are function-local statics, built on
 * first use and shared by reference afterwards.
 */
#include "pkg/config/v1/plugin.h"

#include "base/format.h"
#include "pkg/config/v1/envelope.h"

namespace qev::config::v1 {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Record;

namespace internal {

// This table serves the first pass of DecodeOptions, which needs the type name before the concrete
// record, and with it the full list of fields, can be known.
const Record& JsonRecord(const TypedEnvelope*) {
  static const Record r("v1.typedEnvelope",
                        {
                            Field::Of<&TypedEnvelope::Type>("type"),
                            Field::Of<&TypedEnvelope::Plugin>("plugin", kOmitEmpty),
                        });
  return r;
}

}  // namespace internal

namespace {

// The two bridges to HTTP(S) services and the two from HTTPS share their fields.
template <class R>
const Record& HTTPBridgeRecord(std::string_view type_name) {
  // A static in a function template exists once per R, so two records with the same members still
  // get separate tables. For the same reason type_name is read only on the first call for a given
  // R.
  static const Record r(type_name,
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::LocalAddr>("localAddr", kOmitEmpty),
                            Field::Of<&R::HostHeaderRewrite>("hostHeaderRewrite", kOmitEmpty),
                            Field::Of<&R::RequestHeaders>("requestHeaders", kOmitEmpty),
                        });
  return r;
}

// Extends the fields of HTTPBridgeRecord with the HTTP/2 switch and the certificate paths.
// EnableHTTP2 is an optional, so a missing value can be told from an explicit false; the true
// given here is the default for the missing one.
template <class R>
const Record& HTTPSBridgeRecord(std::string_view type_name) {
  static const Record r(type_name,
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::LocalAddr>("localAddr", kOmitEmpty),
                            Field::Of<&R::HostHeaderRewrite>("hostHeaderRewrite", kOmitEmpty),
                            Field::Of<&R::RequestHeaders>("requestHeaders", kOmitEmpty),
                            Field::Of<&R::EnableHTTP2>("enableHTTP2", kOmitEmpty, true),
                            Field::Of<&R::CrtPath>("crtPath", kOmitEmpty),
                            Field::Of<&R::KeyPath>("keyPath", kOmitEmpty),
                        });
  return r;
}

}  // namespace

// The pointer only selects the overload and is not read, which is why the FillDefaults template
// can pass a null pointer of the record's type.
const Record& JsonRecord(const HTTP2HTTPSPluginOptions*) {
  return HTTPBridgeRecord<HTTP2HTTPSPluginOptions>("v1.HTTP2HTTPSPluginOptions");
}

const Record& JsonRecord(const HTTP2HTTPPluginOptions*) {
  return HTTPBridgeRecord<HTTP2HTTPPluginOptions>("v1.HTTP2HTTPPluginOptions");
}

const Record& JsonRecord(const HTTPS2HTTPPluginOptions*) {
  return HTTPSBridgeRecord<HTTPS2HTTPPluginOptions>("v1.HTTPS2HTTPPluginOptions");
}

const Record& JsonRecord(const HTTPS2HTTPSPluginOptions*) {
  return HTTPSBridgeRecord<HTTPS2HTTPSPluginOptions>("v1.HTTPS2HTTPSPluginOptions");
}

const Record& JsonRecord(const HTTPProxyPluginOptions*) {
  using R = HTTPProxyPluginOptions;
  static const Record r("v1.HTTPProxyPluginOptions",
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::HTTPUser>("httpUser", kOmitEmpty),
                            Field::Of<&R::HTTPPassword>("httpPassword", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const Socks5PluginOptions*) {
  using R = Socks5PluginOptions;
  static const Record r("v1.Socks5PluginOptions",
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::Username>("username", kOmitEmpty),
                            Field::Of<&R::Password>("password", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const StaticFilePluginOptions*) {
  using R = StaticFilePluginOptions;
  static const Record r("v1.StaticFilePluginOptions",
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::LocalPath>("localPath", kOmitEmpty),
                            Field::Of<&R::StripPrefix>("stripPrefix", kOmitEmpty),
                            Field::Of<&R::HTTPUser>("httpUser", kOmitEmpty),
                            Field::Of<&R::HTTPPassword>("httpPassword", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const UnixDomainSocketPluginOptions*) {
  using R = UnixDomainSocketPluginOptions;
  static const Record r("v1.UnixDomainSocketPluginOptions",
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::UnixPath>("unixPath", kOmitEmpty),
                        });
  return r;
}

// This record has certificate paths but no header members, so it cannot go through
// HTTPSBridgeRecord, which names members of R that would not exist here.
const Record& JsonRecord(const TLS2RawPluginOptions*) {
  using R = TLS2RawPluginOptions;
  static const Record r("v1.TLS2RawPluginOptions",
                        {
                            Field::Of<&R::Type>("type", kOmitEmpty),
                            Field::Of<&R::LocalAddr>("localAddr", kOmitEmpty),
                            Field::Of<&R::CrtPath>("crtPath", kOmitEmpty),
                            Field::Of<&R::KeyPath>("keyPath", kOmitEmpty),
                        });
  return r;
}

// A plugin without settings still lists its type: MarshalJSON writes the record's own members and
// nothing else, so the name has to be among them to be found on the next read.
const Record& JsonRecord(const VirtualNetPluginOptions*) {
  static const Record r("v1.VirtualNetPluginOptions",
                        {Field::Of<&VirtualNetPluginOptions::Type>("type", kOmitEmpty)});
  return r;
}

// Neither field carries kOmitEmpty, unlike the fields of the client plugin tables above.
const Record& JsonRecord(const VirtualNetVisitorPluginOptions*) {
  using R = VirtualNetVisitorPluginOptions;
  static const Record r("v1.VirtualNetVisitorPluginOptions",
                        {
                            Field::Of<&R::Type>("type"),
                            Field::Of<&R::DestinationIP>("destinationIP"),
                        });
  return r;
}

namespace {

// The texts and the kind table of each plugin family.
template <class Interface>
struct Family;

// DecodeOptions reaches these members by name through Family<Interface>, so each specialization
// must offer the same four. The texts are format strings: kUnknown takes the type name and
// kUnmarshal the reader's error.
template <>
struct Family<ClientPluginOptions> {
  static constexpr std::string_view kTypeEmpty = "plugin type is empty";
  static constexpr std::string_view kUnknown = "unknown plugin type: %s";
  static constexpr std::string_view kUnmarshal = "unmarshal ClientPluginOptions error: %v";
  static const internal::KindTable<ClientPluginOptions>& Kinds() {
    using I = ClientPluginOptions;
    // A plugin kind can be created by name only if it has a row here; a constant in the header and
    // a field table are not enough.
    static const internal::KindTable<I> kinds = {
        {PluginHTTP2HTTPS, &internal::MakeKind<HTTP2HTTPSPluginOptions, I>},
        {PluginHTTPProxy, &internal::MakeKind<HTTPProxyPluginOptions, I>},
        {PluginHTTPS2HTTP, &internal::MakeKind<HTTPS2HTTPPluginOptions, I>},
        {PluginHTTPS2HTTPS, &internal::MakeKind<HTTPS2HTTPSPluginOptions, I>},
        {PluginHTTP2HTTP, &internal::MakeKind<HTTP2HTTPPluginOptions, I>},
        {PluginSocks5, &internal::MakeKind<Socks5PluginOptions, I>},
        {PluginStaticFile, &internal::MakeKind<StaticFilePluginOptions, I>},
        {PluginUnixDomainSocket, &internal::MakeKind<UnixDomainSocketPluginOptions, I>},
        {PluginTLS2Raw, &internal::MakeKind<TLS2RawPluginOptions, I>},
        {PluginVirtualNet, &internal::MakeKind<VirtualNetPluginOptions, I>},
    };
    return kinds;
  }
};

// The same name may stand in both families with different records: "virtual_net" gives
// VirtualNetVisitorPluginOptions here and VirtualNetPluginOptions for clients. A client-only name
// such as "socks5" ends in "unknown visitor plugin type: socks5".
template <>
struct Family<VisitorPluginOptions> {
  static constexpr std::string_view kTypeEmpty = "visitor plugin type is empty";
  static constexpr std::string_view kUnknown = "unknown visitor plugin type: %s";
  static constexpr std::string_view kUnmarshal = "unmarshal VisitorPluginOptions error: %v";
  static const internal::KindTable<VisitorPluginOptions>& Kinds() {
    static const internal::KindTable<VisitorPluginOptions> kinds = {
        {PluginVirtualNet,
         &internal::MakeKind<VirtualNetVisitorPluginOptions, VisitorPluginOptions>},
    };
    return kinds;
  }
};

template <class Interface>
std::shared_ptr<Interface> NewByType(std::string_view type) {
  return internal::NewKind(Family<Interface>::Kinds(), type);
}

// Every failure returns an empty typed record beside the error, so a caller never receives a
// half-read plugin.
template <class Interface>
std::pair<TypedPluginOptions<Interface>, base::Error> DecodeOptions(std::string_view data,
                                                                    bool strict) {
  using F = Family<Interface>;
  // The test is on exact bytes: "null" and empty input end here as no plugin, while "null" with a
  // space around it goes on to the envelope reader.
  if (IsJSONNull(data)) return {};
  internal::TypedEnvelope envelope;
  // The error is passed on without a prefix, since no kind has been chosen yet that it could be
  // reported for.
  if (base::Error err = util::jsonx::Unmarshal(data, &envelope)) return {{}, err};
  // An object such as {} leaves Type at its initial empty string and gets its own message, instead
  // of being looked up as a kind with an empty name.
  if (envelope.Type.empty()) return {{}, base::NewError(std::string(F::kTypeEmpty))};
  std::shared_ptr<Interface> options = NewByType<Interface>(envelope.Type);
  if (options == nullptr) return {{}, base::Errorf(F::kUnknown, envelope.Type)};
  // The whole object is read again, not a remainder, so the record also fills its own type member.
  // The caller's strict flag acts only in this pass, where the table lists the fields of the
  // chosen kind.
  if (base::Error err = options->ReadJSON(data, strict)) {
    return {{}, base::Errorf(F::kUnmarshal, err)};
  }
  return {TypedPluginOptions<Interface>(envelope.Type, std::move(options)), {}};
}

}  // namespace

// The named functions keep the templates and kind tables private to this file.
std::shared_ptr<ClientPluginOptions> NewClientPluginOptionsByType(std::string_view type) {
  return NewByType<ClientPluginOptions>(type);
}

std::shared_ptr<VisitorPluginOptions> NewVisitorPluginOptionsByType(std::string_view type) {
  return NewByType<VisitorPluginOptions>(type);
}

std::pair<TypedClientPluginOptions, base::Error> DecodeClientPluginOptionsJSON(
    std::string_view data, bool strict) {
  return DecodeOptions<ClientPluginOptions>(data, strict);
}

std::pair<TypedVisitorPluginOptions, base::Error> DecodeVisitorPluginOptionsJSON(
    std::string_view data, bool strict) {
  return DecodeOptions<VisitorPluginOptions>(data, strict);
}

// Decodes into a temporary and assigns it only on success, so after an error the old type and
// options are still in place. Null input counts as success and therefore clears a plugin that was
// set before.
template <class Interface>
base::Error TypedPluginOptions<Interface>::UnmarshalJSON(std::string_view raw) {
  auto [typed, err] = DecodeOptions<Interface>(raw, false);
  if (err) return err;
  *this = std::move(typed);
  return {};
}

// Writes the options record alone; the outer Type is not consulted, so the name in the output is
// the one stored inside the options.
template <class Interface>
base::Error TypedPluginOptions<Interface>::MarshalJSON(std::string& out) const {
  if (Options == nullptr) {
    out += "null";
    return {};
  }
  // The record is written to a separate string first, so a failing WriteJSON adds nothing to out,
  // which may already hold earlier output.
  std::string object;
  if (base::Error err = Options->WriteJSON(&object)) return err;
  out += object;
  return {};
}

// The two JSON methods are defined here and not in the header, so other files can link to them
// only for the interfaces instantiated explicitly. A further interface needs a line here and its
// own Family.
template class TypedPluginOptions<ClientPluginOptions>;
template class TypedPluginOptions<VisitorPluginOptions>;

}  // namespace qev::config::v1
