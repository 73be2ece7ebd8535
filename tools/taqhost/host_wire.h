// The host side of the Valmoro messages for the host stand-in: a message
// composer from (bit, value) pairs, and the answers the stand-in gives.
#pragma once

#include "montamsg/montamsg.h"

#include <map>
#include <optional>
#include <string>

namespace taq::standin {

// A message of the given type with the given fields, framed by the field
// format table (bit 1 and the secondary bitmap when a bit above 64 is set).
std::string compose_message(const std::string& type, const std::map<int, std::string>& fields);

// How the stand-in answers.
struct HostBehaviour {
    std::string sale_code = "00";  // response code of 0100/0200/0400 answers
    bool receipt = true;            // approvals carry a receipt (bit 62)
    bool silent = false;            // never answer
};

// The answer to one message from the module, or none (confirmations,
// unknown types, silence). now_mmdd / now_hhmmss stamp the answer;
// host_nsu is the host's own number for it.
std::optional<std::string> answer_for(const std::string& type, const ReceivedFields& in,
                                      const HostBehaviour& how, const std::string& now_mmdd,
                                      const std::string& now_hhmmss, unsigned host_nsu);

}  // namespace taq::standin
