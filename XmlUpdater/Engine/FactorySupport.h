#pragma once

#include "XmlUpdater/Engine/ICommand.h"
#include "XmlUpdater/Engine/IPrecondition.h"
#include "XmlUpdater/Engine/ISubstitution.h"

#include <memory>

namespace XMLUpdater::v3 {

using CommandFactory = std::unique_ptr<ICommand> (*)();
using SubstitutionFactory = std::unique_ptr<ISubstitution> (*)();
using PreconditionFactory = std::unique_ptr<IPrecondition> (*)();

// Second base of a plug-in class: T::Create makes one object and hands it over as its interface.
template <class T>
class CCommandFactorySupport {
public:
    static std::unique_ptr<ICommand> Create() { return std::make_unique<T>(); }
};

template <class T>
class CSubstitutionFactorySupport {
public:
    static std::unique_ptr<ISubstitution> Create() { return std::make_unique<T>(); }
};

template <class T>
class CPreconditionFactorySupport {
public:
    static std::unique_ptr<IPrecondition> Create() { return std::make_unique<T>(); }
};

}  // namespace XMLUpdater::v3
