#pragma once

#include <QString>

// Texts from libcurl, Qt or the system may quote an address with its
// credentials (a proxy written as http://user:password@host). Every text
// that is shown, logged or stored goes through this first.
namespace redact {

// The text with the user information of every URL-like part removed:
// "scheme://user:secret@host" becomes "scheme://host".
QString credentials(const QString& text);

}  // namespace redact
