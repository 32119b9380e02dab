// The body type requests are read into: a std::string, as Beast's string
// body, whose room grows with the bytes that have arrived rather than being
// reserved for the length the head declares. A client that declares 4 MiB and
// sends a little of it costs the server a little.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace web {

// Makes room in `body` for `needed` bytes in all: double its room, so that
// appending stays linear, but never past `declared` (the length the head
// declared, when it did).
void grow_body(std::string& body, std::size_t needed, std::optional<std::uint64_t> declared);

struct RequestBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  // A BodyReader for Beast's parser.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      declared_ = *length;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t extra = boost::asio::buffer_size(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      if (body_.size() + extra > body_.capacity())
        grow_body(body_, body_.size() + extra, declared_);
      for (const auto piece : boost::beast::buffers_range_ref(buffers))
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::optional<std::uint64_t> declared_;
  };
};

}  // namespace web
