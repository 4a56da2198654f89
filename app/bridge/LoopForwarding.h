#pragma once
// LoopForwarding: where no thread forwards, the chunk event does, on the loop. It reads on
// into the batch until a read brings less than a datagram's worth or a batch's worth was
// read, and sends the full datagrams as they come. Datagrams that wait for room pause reading
// (the device keeps what arrives) until the socket reports room.
class BroadcastChoice;
class DatagramBatch;
class TComPort;

class LoopForwarding {
public:
    LoopForwarding(TComPort& port, DatagramBatch& batch, BroadcastChoice& choice)
        : port_(port), batch_(batch), choice_(choice)
    {
    }

    // OnRxChar: `count` bytes are waiting. Forwards at least that many, or all there is.
    void Forward(int count);
    // The socket reports room: what waits goes, then what came while reading was paused.
    void RoomCame();

private:
    // Reads and sends until `count` bytes went out or nothing is waiting; false when the
    // socket queue filled up and reading has to wait.
    bool ReadAndSend(int count);
    // The batch's waiting datagrams, with the broadcast choice applied first.
    bool SendBatch();

    TComPort& port_;
    DatagramBatch& batch_;
    BroadcastChoice& choice_;
};
