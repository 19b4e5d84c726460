// Placeholder until the exchange and the SMTP engine land.
