#pragma once

namespace InstallCore {

// The calling thread in the multi-threaded apartment for the scope: joined on construction (a thread that is in
// the single-threaded one cannot join and raises HResultError), left on destruction.
class MtaApartment {
public:
    MtaApartment();
    ~MtaApartment();
    MtaApartment(const MtaApartment&) = delete;
    MtaApartment& operator=(const MtaApartment&) = delete;
};

}  // namespace InstallCore
