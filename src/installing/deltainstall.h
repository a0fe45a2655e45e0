#pragma once

#include "installing/deltamanifest.h"
#include "installing/installation.h"

#include <QString>

// A release installed from a delta of the release installed before: the
// archiver unpacks the delta into the updater's work folder, the patches are
// applied to the installed files into the staging folder, every file is
// checked against the manifest, and the same swap as a full package's puts
// them in place. Nothing of the installation changes before the swap.
namespace delta {

// The manifest of a delta unpacked into folder. KvrError when it is missing or malformed.
Manifest readManifest(const QString& folder);

// Fills staging with the target's changed and new files, from the base's
// files in baseFolder and the delta unpacked in deltaFolder; the base's
// files the target keeps are checked where they are. KvrError naming the
// file that is not as the manifest says, or the patch that is damaged.
void applyInto(const Manifest& manifest, const QString& deltaFolder, const QString& baseFolder, const QString& staging);

// Installs release (its version in release.release) into the target from
// the delta unpackDelta unpacks, when the installation's record says the
// delta's base is installed. KvrError, with the installation as it was,
// when anything is not as the delta says.
void install(const installation::Package& release, const installation::Target& target,
             const installation::Unpack& unpackDelta);

}  // namespace delta
