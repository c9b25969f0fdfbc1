#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fake_dns/dns_packet.h"
#include "fake_dns/fake_dns_server.h"

namespace netcheck::fakedns {

using Message = std::vector<std::uint8_t>;

// A reply to `query` with its ID and question, ready for answers or a lying count.
DNSPacket replyPacket(const ReceivedQuery& query);

// The first `size` bytes of `message`.
Message cutTo(Message message, std::size_t size);

// A reply to `query` whose one A record's owner name is a compression pointer to itself.
Message compressionLoopReply(const ReceivedQuery& query);

// `count` datagrams no resolver may take as the answer to `query`: random bytes,
// short headers and well-formed replies, none of them with the query's ID.
std::vector<Message> unrelatedDatagrams(const ReceivedQuery& query, int count);

// A hook that holds back the first of an A and an AAAA query until the other
// arrives from the same port, then sends both replies (built by `reply`), the
// reply of `firstType` first; other messages get the configured replies.
RawReplyHook answerBothInOrder(std::uint16_t firstType,
                               std::function<Message(const ReceivedQuery&)> reply);

}  // namespace netcheck::fakedns
