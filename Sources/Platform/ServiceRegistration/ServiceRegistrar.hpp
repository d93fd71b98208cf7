#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvel::platform::service_registration {

// Where a service runs: a system unit (the privileged daemon) or a unit of
// the user's own service manager (the login item).
enum class ServiceDomain { system, user };

// One registrable service, named by its unit ("<name>.service").
struct ServiceUnit {
    ServiceDomain domain = ServiceDomain::user;
    std::string name;

    friend bool operator==(const ServiceUnit&, const ServiceUnit&) = default;
};

// A registration the service manager refused, or could not be asked.
class ServiceRegistrationError : public std::runtime_error {
public:
    enum class Case {
        // The unit name is not one a service manager accepts; nothing ran.
        invalidUnit,
        // The service manager's tool could not be started or did not finish.
        unavailable,
        // The tool ran and refused.
        refused,
    };

    ServiceRegistrationError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

// Registration of services with the system's service manager. Status values
// are the service-management raw values (service_management::
// LoginItemStatusRawValue): 0 not registered, 1 enabled, 2 requires
// approval, 3 not found.
class ServiceRegistrar {
public:
    // Called once, on a thread of the registrar's own, with no error on
    // success and the ServiceRegistrationError otherwise.
    using UnregisterCompletion = std::function<void(std::exception_ptr error)>;

    virtual ~ServiceRegistrar() = default;

    // Never throws: a status that cannot be found out reads as not found.
    virtual std::int64_t status(const ServiceUnit& unit) = 0;
    // Registers (enables and starts) the unit; throws ServiceRegistrationError.
    virtual void registerUnit(const ServiceUnit& unit) = 0;
    // Starts unregistering (disabling and stopping) the unit and returns at once.
    virtual void unregisterUnit(const ServiceUnit& unit, UnregisterCompletion completion) = 0;
    // Asks the user to approve the unit: runs nothing, only shows how, and
    // never fails.
    virtual void openApprovalSettings(const ServiceUnit& unit) noexcept = 0;
};

// True for a unit name systemctl takes as one unit: 1 to 255 characters of
// [A-Za-z0-9:_.@-], not starting with "-", ending in ".service".
bool isServiceUnitName(std::string_view name) noexcept;

}  // namespace orvel::platform::service_registration
