// The portal's request and reply records. Each lists its JSON keys once, in
// table(); requests are written (POST bodies) or turned into queries (GET)
// from the same tables, and replies are read by the record reading rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/config.h"
#include "api/json_record.h"

namespace movralin::api {

// --- Requests.

struct BoxRequest {  // body of box/getbox
  std::string UUID;
  static const FieldTable& table();
};

struct RegisterRequest {  // body of box/createroamingclient
  std::string AgentSerial;
  std::string BoxSerial;
  std::string EncryptKey;
  std::string HostName;
  std::string MAC;
  static const FieldTable& table();
};

struct AgentSerialRequest {  // query of box/agent
  std::string BoxSerial;
  std::string BoxKey;
  std::string MAC;
  static const FieldTable& table();
};

struct AgentConfRequest {  // query of agent/conf
  std::string AgentSerial;
  static const FieldTable& table();
};

struct BoxConfRequest {  // query of box/conf
  std::string Box;
  std::string BoxKey;
  static const FieldTable& table();
};

struct HeartbeatRequest {  // body of agent/alive
  std::string AgentSerial;
  static const FieldTable& table();
};

struct AgentInfoReqeust {  // body of agent/info
  std::string AgentSerial;
  std::int64_t IsUserDisabled = 0;
  std::string Hostname;
  std::string MAC;
  std::string OS;
  std::string Version;
  std::string User;
  static const FieldTable& table();
};

// --- Replies.

struct BoxResponse {  // decrypted reply of box/getbox
  std::string BoxSerial;
  std::string Value;
  static const FieldTable& table();
};

struct AgentSerialResponse {  // reply of box/agent
  std::string AgentSerial;
  static const FieldTable& table();
};

struct AgentConfResponse {
  std::int64_t IsDisabled = 0;
  std::int64_t IsSmartCacheEnabled = 0;
  std::optional<std::string> DisablePassword;  // absent when missing or null
  std::optional<std::string> UninstallPassword;
  static const FieldTable& table();
};

struct Item {
  std::optional<AgentConfResponse> Conf;
  std::string Serial;
  static const FieldTable& table();
};

struct Items {  // reply of agent/conf
  std::vector<Item> Items;
  static const FieldTable& table();
};

struct BoxConfResponse {  // reply of box/conf
  std::string Donttouchdomains;
  std::string Donttouchips;
  std::string Localnetips;
  std::string UninstallPassword;
  std::string DisablePassword;
  std::int64_t IsNotifEnabled = 0;
  std::int64_t IsEnableLocalDetect = 0;
  std::string LocalDetectDomain;
  std::string LocalDetectIP;
  TextList BlockpageIPS;
  bool EnableSslBlockPage = false;
  TextList SSLBlockPageIPs;
  bool UseRCPackage = false;
  static const FieldTable& table();
};

}  // namespace movralin::api
