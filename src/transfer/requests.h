#pragma once

#include "fetching/download.h"

// The requests of one fetch, made in this process with libcurl: the transfer
// program's work, so that the updater kept open all day never loads libcurl
// and TLS.
namespace requests {

// As download::fetch says; options.program is not used.
download::Result fetch(const QString& url, const QString& path, const download::Options& options,
                       const download::Acceptance& accept);

}  // namespace requests
