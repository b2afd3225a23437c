console.log("only built in");
