/*
 * Declares a handler that leaves reading version resources to a reader supplied at construction,
 * so another source of versions can be put in without changing the formatting.
 */
#pragma once

#include "XmlUpdater/Engine/FactorySupport.h"
#include "XmlUpdater/Engine/ISubstitution.h"
#include "XmlUpdater/Substitutions/IFileVersionReader.h"

#include <memory>

namespace XMLUpdater::v3 {

// [FVER:path]: the file version of a program file as major.minor.build.revision.
class CFileVersionSubstitution : public ISubstitution,
                                 public CSubstitutionFactorySupport<CFileVersionSubstitution> {
public:
    CFileVersionSubstitution() : CFileVersionSubstitution(DefaultFileVersionReader()) {}
    // The reader may be null; Substitute then logs a failure and returns kUnknownValue.
    explicit CFileVersionSubstitution(std::shared_ptr<const IFileVersionReader> reader)
        : reader_(std::move(reader)) {}

    std::wstring Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) override;

private:
    std::shared_ptr<const IFileVersionReader> reader_;
};

}  // namespace XMLUpdater::v3
