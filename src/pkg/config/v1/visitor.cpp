/*
 * Describes the visitor records for JSON and creates them from their type name. Each table ties a
 * member to its key and, for some, to a default, and completion fills defaults from these same
 * tables, so a default is stated once, here. The stcp, sudp and xtcp records inline the base
 * table, so a field added to the base reaches all three.
 */
#include "pkg/config/v1/visitor.h"

namespace qev::config::v1 {

using base::json::Field;
using base::json::kOmitEmpty;
using base::json::Record;

const Record& JsonRecord(const VisitorTransport*) {
  static const Record r(
      "v1.VisitorTransport",
      {
          Field::Of<&VisitorTransport::UseEncryption>("useEncryption", kOmitEmpty),
          Field::Of<&VisitorTransport::UseCompression>("useCompression", kOmitEmpty),
      });
  return r;
}

const Record& JsonRecord(const VisitorBaseConfig*) {
  using R = VisitorBaseConfig;
  // Only bindAddr has a default here, the loopback address. bindPort has none, so an unset port
  // stays 0 and no listener is opened for it.
  static const Record r("v1.VisitorBaseConfig",
                        {
                            Field::Of<&R::Name>("name"),
                            Field::Of<&R::Type>("type"),
                            Field::Of<&R::Enabled>("enabled", kOmitEmpty),
                            Field::Of<&R::Transport>("transport", kOmitEmpty),
                            Field::Of<&R::SecretKey>("secretKey", kOmitEmpty),
                            Field::Of<&R::ServerUser>("serverUser", kOmitEmpty),
                            Field::Of<&R::ServerName>("serverName", kOmitEmpty),
                            Field::Of<&R::BindAddr>("bindAddr", kOmitEmpty, "127.0.0.1"),
                            Field::Of<&R::BindPort>("bindPort", kOmitEmpty),
                            Field::Of<&R::Plugin>("plugin", kOmitEmpty),
                        });
  return r;
}

const Record& JsonRecord(const STCPVisitorConfig*) {
  static const Record r("v1.STCPVisitorConfig",
                        {Field::InlineBase<STCPVisitorConfig, VisitorBaseConfig>()});
  return r;
}

const Record& JsonRecord(const SUDPVisitorConfig*) {
  static const Record r("v1.SUDPVisitorConfig",
                        {Field::InlineBase<SUDPVisitorConfig, VisitorBaseConfig>()});
  return r;
}

const Record& JsonRecord(const XTCPVisitorConfig*) {
  using R = XTCPVisitorConfig;
  // The defaults belong to xtcp alone and are in the units of their members: 90 is in seconds,
  // while 1000 is in milliseconds, one second.
  static const Record r("v1.XTCPVisitorConfig",
                        {
                            Field::InlineBase<R, VisitorBaseConfig>(),
                            Field::Of<&R::Protocol>("protocol", kOmitEmpty, "quic"),
                            Field::Of<&R::KeepTunnelOpen>("keepTunnelOpen", kOmitEmpty),
                            Field::Of<&R::MaxRetriesAnHour>("maxRetriesAnHour", kOmitEmpty, 8),
                            Field::Of<&R::MinRetryInterval>("minRetryInterval", kOmitEmpty, 90),
                            Field::Of<&R::FallbackTo>("fallbackTo", kOmitEmpty),
                            Field::Of<&R::FallbackTimeoutMs>("fallbackTimeoutMs", kOmitEmpty, 1000),
                            Field::Of<&R::NatTraversal>("natTraversal", kOmitEmpty),
                        });
  return r;
}

// Fills the base table's defaults only. This method is not virtual, so calling it through the
// pointer from GetBaseConfig on an xtcp record leaves Protocol empty; Complete of
// VisitorConfigurer covers the whole record.
void VisitorBaseConfig::Complete() {
  internal::FillDefaults(*this);
}

std::shared_ptr<VisitorConfigurer> NewVisitorConfigurerByType(std::string_view type) {
  using internal::MakeKind;
  // Maps each type name to the function that makes its record. A new visitor kind needs a row
  // here, or its name yields nullptr like any unknown one.
  static const internal::KindTable<VisitorConfigurer> kinds = {
      {VisitorTypeSTCP, &MakeKind<STCPVisitorConfig, VisitorConfigurer>},
      {VisitorTypeXTCP, &MakeKind<XTCPVisitorConfig, VisitorConfigurer>},
      {VisitorTypeSUDP, &MakeKind<SUDPVisitorConfig, VisitorConfigurer>},
  };
  return internal::NewKind(kinds, type);
}

}  // namespace qev::config::v1
