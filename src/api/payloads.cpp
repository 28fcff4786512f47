#include "api/payloads.h"

namespace movralin::api {

#define MOVRALIN_RECORD_SPEC(Type, ...)             \
  const FieldTable& Type::table() {                 \
    using R = ::movralin::api::Type;                \
    static const FieldDef fields[] = {__VA_ARGS__}; \
    static const FieldTable s{fields};              \
    return s;                                       \
  }

MOVRALIN_RECORD_SPEC(BoxRequest, field<R, &R::UUID>("uuid"))

MOVRALIN_RECORD_SPEC(RegisterRequest, field<R, &R::AgentSerial>("agentSerial"), field<R, &R::BoxSerial>("boxSerial"),
                     field<R, &R::EncryptKey>("encryptKey"), field<R, &R::HostName>("hostName"),
                     field<R, &R::MAC>("mac"))

MOVRALIN_RECORD_SPEC(AgentSerialRequest, field<R, &R::BoxSerial>("boxSerial"), field<R, &R::BoxKey>("boxKey"),
                     field<R, &R::MAC>("mac"))

MOVRALIN_RECORD_SPEC(AgentConfRequest, field<R, &R::AgentSerial>("agentSerial"))

MOVRALIN_RECORD_SPEC(BoxConfRequest, field<R, &R::Box>("box"), field<R, &R::BoxKey>("boxKey"))

MOVRALIN_RECORD_SPEC(HeartbeatRequest, field<R, &R::AgentSerial>("agentSerial"))

MOVRALIN_RECORD_SPEC(AgentInfoReqeust, field<R, &R::AgentSerial>("agentSerial"),
                     field<R, &R::IsUserDisabled>("isUserDisabled"), field<R, &R::Hostname>("hostname"),
                     field<R, &R::MAC>("mac"), field<R, &R::OS>("os"), field<R, &R::Version>("version"),
                     field<R, &R::User>("user"))

MOVRALIN_RECORD_SPEC(BoxResponse, field<R, &R::BoxSerial>("boxSerial"), field<R, &R::Value>("value"))

MOVRALIN_RECORD_SPEC(AgentSerialResponse, field<R, &R::AgentSerial>("agentSerial"))

MOVRALIN_RECORD_SPEC(AgentConfResponse, field<R, &R::IsDisabled>("isDisabled"),
                     field<R, &R::IsSmartCacheEnabled>("isSmartCacheEnabled"),
                     field<R, &R::DisablePassword>("disablePassword"),
                     field<R, &R::UninstallPassword>("uninstallPassword"))

MOVRALIN_RECORD_SPEC(Item, field<R, &R::Conf>("conf"), field<R, &R::Serial>("serial"))

MOVRALIN_RECORD_SPEC(Items, field<R, &R::Items>("items"))

MOVRALIN_RECORD_SPEC(BoxConfResponse, field<R, &R::Donttouchdomains>("donttouchdomains"),
                     field<R, &R::Donttouchips>("donttouchips"), field<R, &R::Localnetips>("localnetips"),
                     field<R, &R::UninstallPassword>("uninstallPassword"),
                     field<R, &R::DisablePassword>("disablePassword"), field<R, &R::IsNotifEnabled>("is_notif_enabled"),
                     field<R, &R::IsEnableLocalDetect>("isEnableLocalDedect"),
                     field<R, &R::LocalDetectDomain>("localDetectDomain"), field<R, &R::LocalDetectIP>("localDetectIp"),
                     field<R, &R::BlockpageIPS>("blockpageips"),
                     field<R, &R::EnableSslBlockPage>("isEnableSslBlockPage"),
                     field<R, &R::SSLBlockPageIPs>("sslBlockPageIps"), field<R, &R::UseRCPackage>("useRCPackage"))

#undef MOVRALIN_RECORD_SPEC

}  // namespace movralin::api
