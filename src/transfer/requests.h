#pragma once

#include "fetching/download.h"

#include <exception>

// The requests of one fetch, made in this process with libcurl: the transfer
// program's work, so that the updater kept open all day never loads libcurl
// and TLS.
namespace requests {

// The updater gave no verdict on the body: it stopped or is gone. Unlike a
// refusal, nothing is kept of it, so the next run fetches the body again.
class Unjudged : public std::exception {
public:
    const char* what() const noexcept override { return "the updater gave no verdict"; }
};

// As download::fetch says; options.program is not used.
download::Result fetch(const QString& url, const QString& path, const download::Options& options,
                       const download::Acceptance& accept);

}  // namespace requests
