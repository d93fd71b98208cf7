#pragma once

#include <stdexcept>

namespace orvel::sync_model {

// Why the recovery kit PDF could not be made.
class RecoveryKitPDFError : public std::runtime_error {
public:
    enum class Case {
        unreadable, // the PDF could not be set up
        qrFailed,   // the QR image could not be made
    };

    static RecoveryKitPDFError unreadable() { return RecoveryKitPDFError(Case::unreadable); }
    static RecoveryKitPDFError qrFailed() { return RecoveryKitPDFError(Case::qrFailed); }

    Case errorCase() const noexcept { return case_; }
    static const char* text(Case c) noexcept;

    friend bool operator==(const RecoveryKitPDFError& a, const RecoveryKitPDFError& b) { return a.case_ == b.case_; }

private:
    explicit RecoveryKitPDFError(Case c);
    Case case_;
};

}  // namespace orvel::sync_model
