#include "api/config.h"

namespace movralin::api {

const FieldTable& Config::table() {
  using C = Config;
  static const FieldDef fields[] = {
      field<C, &C::GroupU>("group_u"),
      field<C, &C::AttachDomain>("attach_domain"),
      field<C, &C::DontTouchDomains>("dont_touch_domains"),
      field<C, &C::DontTouchIPS>("dont_touch_ips"),
      field<C, &C::LocalNetIPS>("local_net_ips"),
      field<C, &C::MAC>("mac"),
      field<C, &C::Dnsservers>("dnsservers"),
      field<C, &C::Dnsserverv4>("dnsserverv4"),
      field<C, &C::Dnsserverv6>("dnsserverv6"),
      field<C, &C::CacheTTL>("cache_ttl"),
      field<C, &C::DropAaaa>("drop_aaaa"),
      field<C, &C::PermitAaaa>("permit_aaaa"),
      field<C, &C::GroupS>("group_s"),
      field<C, &C::GroupK>("group_k"),
      field<C, &C::GroupA>("group_a"),
      field<C, &C::UP>("u_p"),
      field<C, &C::DP>("d_p"),
      field<C, &C::IsDisabled>("is_disabled"),
      field<C, &C::IsUserDisabled>("is_user_disabled"),
      field<C, &C::IsUserDisabledSmartcache>("is_user_disabled_smartcache"),
      field<C, &C::BlockpageIPS>("blockpage_ips"),
      field<C, &C::StartCapture>("start_capture"),
      field<C, &C::IsMovralinWorking>("is_movralin_working"),
      field<C, &C::IsLocalNetwork>("is_local_network"),
      field<C, &C::IsSmartcacheEnabled>("is_smartcache_enabled"),
      field<C, &C::StartSmartcache>("start_smartcache"),
      field<C, &C::OverrideAPIURL>("override_api_url"),
      field<C, &C::OverrideDNSPing>("override_dns_ping"),
      field<C, &C::IsNotifEnabled>("is_notif_enabled"),
      field<C, &C::IsEnableLocalDetect>("is_enable_local_detect"),
      field<C, &C::LocalDetectDomain>("local_detect_domain"),
      field<C, &C::LocalDetectIP>("local_detect_ip"),
      field<C, &C::Hostname>("hostname"),
      field<C, &C::IP>("IP"),
      field<C, &C::EnableSslBlockPage>("is_enable_ssl_blockpage"),
      field<C, &C::SSLBlockPageIPs>("ssl_blockpage_ips"),
      field<C, &C::UseRCPackage>("use_rc_package"),
      field<C, &C::User>("user"),
  };
  static const FieldTable s{fields};
  return s;
}

std::string serializeConfig(const Config& c) { return writeJson(c); }

Result<Config> parseConfig(std::string_view text) { return readJson<Config>(text); }

}  // namespace movralin::api
