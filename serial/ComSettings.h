#pragma once
// The port's four settings objects: a setter stores a changed value, then has the owning
// port re-apply its part of the device configuration.
#include "framework/Object.h"
#include "serial/ComTypes.h"

class TCustomComPort;

// Read and write time-outs in milliseconds; re-applied with ApplyTimeoutSettings.
class TComTimeouts : public TPersistent {
public:
    TComTimeouts() = default;
    TComTimeouts(const TComTimeouts& other) : TPersistent() { Assign(other); }  // values only
    TComTimeouts& operator=(const TComTimeouts& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    int ReadInterval() const { return readInterval_; }
    void SetReadInterval(int value);
    int ReadTotalMultiplier() const { return readTotalM_; }
    void SetReadTotalMultiplier(int value);
    int ReadTotalConstant() const { return readTotalC_; }
    void SetReadTotalConstant(int value);
    // The write time-outs belong to the component's contract; WriteBytes never waits, so
    // none applies.
    int WriteTotalMultiplier() const { return writeTotalM_; }
    void SetWriteTotalMultiplier(int value);
    int WriteTotalConstant() const { return writeTotalC_; }
    void SetWriteTotalConstant(int value);

    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    void Changed(int& field, int value);

    TCustomComPort* comPort_ = nullptr;
    int readInterval_ = -1;
    int readTotalM_ = 0;
    int readTotalC_ = 0;
    int writeTotalM_ = 100;
    int writeTotalC_ = 1000;
};

// Flow-control switches and characters; re-applied with ApplyControlBlock.
class TComFlowControl : public TPersistent {
public:
    TComFlowControl() = default;
    TComFlowControl(const TComFlowControl& other) : TPersistent() { Assign(other); }  // values only
    TComFlowControl& operator=(const TComFlowControl& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    bool OutCTSFlow() const { return outCTSFlow_; }
    void SetOutCTSFlow(bool value);
    bool OutDSRFlow() const { return outDSRFlow_; }
    void SetOutDSRFlow(bool value);
    TDTRFlowControl ControlDTR() const { return controlDTR_; }
    void SetControlDTR(TDTRFlowControl value);
    TRTSFlowControl ControlRTS() const { return controlRTS_; }
    void SetControlRTS(TRTSFlowControl value);
    bool XonXoffOut() const { return xonXoffOut_; }
    void SetXonXoffOut(bool value);
    bool XonXoffIn() const { return xonXoffIn_; }
    void SetXonXoffIn(bool value);
    bool DSRSensitivity() const { return dsrSensitivity_; }
    void SetDSRSensitivity(bool value);
    bool TxContinueOnXoff() const { return txContinueOnXoff_; }
    void SetTxContinueOnXoff(bool value);
    char XonChar() const { return xonChar_; }
    void SetXonChar(char value);
    char XoffChar() const { return xoffChar_; }
    void SetXoffChar(char value);

    // The preset the four switches form (fcCustom for any other mix).
    TFlowControl FlowControl() const;
    // Sets the four switches for a preset (none for fcCustom); always re-applies.
    void SetFlowControl(TFlowControl value);
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    template <class T>
    void Changed(T& field, T value);
    void Reapply();

    TCustomComPort* comPort_ = nullptr;
    bool outCTSFlow_ = false;
    bool outDSRFlow_ = false;
    TDTRFlowControl controlDTR_ = dtrDisable;
    TRTSFlowControl controlRTS_ = rtsDisable;
    bool xonXoffOut_ = false;
    bool xonXoffIn_ = false;
    bool dsrSensitivity_ = false;
    bool txContinueOnXoff_ = false;
    char xonChar_ = 0x11;
    char xoffChar_ = 0x13;
};

// Parity scheme, checking and replacement; re-applied with ApplyControlBlock.
class TComParity : public TPersistent {
public:
    TComParity() = default;
    TComParity(const TComParity& other) : TPersistent() { Assign(other); }  // values only
    TComParity& operator=(const TComParity& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    TParityBits Bits() const { return bits_; }
    void SetBits(TParityBits value);
    bool Check() const { return check_; }
    void SetCheck(bool value);
    bool Replace() const { return replace_; }
    void SetReplace(bool value);
    char ReplaceChar() const { return replaceChar_; }
    void SetReplaceChar(char value);
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    template <class T>
    void Changed(T& field, T value);

    TCustomComPort* comPort_ = nullptr;
    TParityBits bits_ = prNone;
    bool check_ = false;
    bool replace_ = false;
    char replaceChar_ = 0;
};

// Driver queue sizes; a positive odd size is lowered by one. Re-applied with ApplyBufferSizes.
class TComBuffer : public TPersistent {
public:
    TComBuffer() = default;
    TComBuffer(const TComBuffer& other) : TPersistent() { Assign(other); }  // values only
    TComBuffer& operator=(const TComBuffer& other) { Assign(other); return *this; }
    void Assign(const TPersistent& source) override;  // copies fields, no re-apply

    int InputSize() const { return inputSize_; }
    void SetInputSize(int value);
    int OutputSize() const { return outputSize_; }
    void SetOutputSize(int value);
    TCustomComPort* ComPort() const { return comPort_; }

private:
    friend class TCustomComPort;
    void Changed(int& field, int value);

    TCustomComPort* comPort_ = nullptr;
    int inputSize_ = 1024;
    int outputSize_ = 1024;
};
